// The HTTPS client opens libcurl on its first request, not before: a fresh process (this test
// program run again, filtered to one of the disabled cases below) reports what it sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "api/http_client.h"
#include "common/files.h"
#include "common/xdg_config.h"
#include "startup/child_process.h"
#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

bool libcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// Run only as the child below: prints what it saw, one "name: value" a line.
TEST(HttpClientChild, DISABLED_OneRequest) {
  std::printf("mapped before: %s\n", libcurlMapped() ? "yes" : "no");
  const char* ca = std::getenv("CHILD_CA");
  HttpClient http(ca ? ca : "");
  std::printf("mapped once made: %s\n", libcurlMapped() ? "yes" : "no");
  HttpRequest req;
  req.method = "GET";
  req.url = std::getenv("CHILD_URL");
  req.timeoutMs = 20000;
  auto r = http.send(req);
  if (r) {
    std::printf("status: %ld\n", r->status);
  } else {
    std::printf("error: %s\n", r.error().c_str());
  }
  std::printf("mapped after: %s\n", libcurlMapped() ? "yes" : "no");
  std::fflush(stdout);
}

std::string runChild(const std::map<std::string, std::string>& env, const std::string& log) {
  ChildProcess p(selfExecutablePath(),
                 {"--gtest_also_run_disabled_tests", "--gtest_filter=HttpClientChild.DISABLED_OneRequest"},
                 env, log);
  EXPECT_EQ(p.wait(60s), 0) << p.output();
  return p.output();
}

TEST(HttpClientLibrary, FirstRequestLoadsLibcurlAndIsAnswered) {
  TempDir tmp;
  testing::DevBackend backend(tmp.path("backend"));
  ASSERT_TRUE(backend.ok()) << "the dev backend did not start";
  std::string out = runChild({{"CHILD_URL", backend.apiBase() + "/api/v1/config"},
                              {"CHILD_CA", backend.caFile()}},
                             tmp.path("child.log"));
  EXPECT_NE(out.find("mapped before: no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mapped once made: no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status: 200\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mapped after: yes\n"), std::string::npos) << out;
}

TEST(HttpClientLibrary, AnUnusableLibcurlIsTheRequestsError) {
  TempDir tmp;
  // Found ahead of the system's: what the request meets where libcurl is broken or missing.
  ASSERT_TRUE(writeFileInPlace(tmp.path("libcurl.so.4"), "not a library").ok());
  std::string out = runChild({{"CHILD_URL", "https://127.0.0.1:9/"}, {"LD_LIBRARY_PATH", tmp.root()}},
                             tmp.path("child.log"));
  EXPECT_NE(out.find("error: cannot load libcurl.so.4: "), std::string::npos) << out;
  EXPECT_NE(out.find("mapped after: no\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmo
