// libcurl's table, bound from the library on first use: the system's library, and the error
// values for a library that cannot be opened or lacks a call.
#include <gtest/gtest.h>

#include <string>

#include "common/curl_api.h"
#include "common/files.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

TEST(CurlApi, BindsTheSystemLibraryOnceAndItWorks) {
  const auto& api = curlApi();
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(*api, *curlApi());  // one table for the process
  const CurlApi& curl = **api;
  EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
  CURLU* u = curl.url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl.url_set(u, CURLUPART_URL, "https://[::1]:8443/x", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl.url_get(u, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8443");
  curl.free(port);
  curl.url_cleanup(u);
}

TEST(CurlApi, AMissingLibraryIsAnErrorNamingIt) {
  auto api = loadCurlApi("libvelmo-absent.so.4");
  ASSERT_FALSE(api);
  EXPECT_NE(api.error().find("cannot load libvelmo-absent.so.4"), std::string::npos) << api.error();
}

TEST(CurlApi, AnUnusableFileIsAnErrorNamingIt) {
  TempDir tmp;
  const std::string fake = tmp.path("libcurl.so.4");
  ASSERT_TRUE(writeFileInPlace(fake, "not a library").ok());
  auto api = loadCurlApi(fake.c_str());
  ASSERT_FALSE(api);
  EXPECT_NE(api.error().find("cannot load " + fake), std::string::npos) << api.error();
}

TEST(CurlApi, ALibraryLackingACallIsAnErrorNamingTheCall) {
  // A real library, but not libcurl: the first call of the table is missing.
  auto api = loadCurlApi("libz.so.1");
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), "libz.so.1 lacks curl_global_init");
}

}  // namespace
}  // namespace velmo
