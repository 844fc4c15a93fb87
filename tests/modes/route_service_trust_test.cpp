// The route service's HTTPS requests against the dev backend's route port: they trust the
// system's store with the extra CA, parsed once for the process rather than by each request's
// fresh handle, and still refuse a server of another CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/context.h"
#include "common/json.h"
#include "common/trust_store.h"
#include "modes/route_service.h"
#include "test_support/ca_file_reads.h"
#include "test_support/two_dev_backends.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

class RouteServiceTrustTest : public testing::TwoDevBackendsTest {
 protected:
  void SetUp() override {
    TwoDevBackendsTest::SetUp();
    ::setenv("VELMO_EXTRA_CA", mine_->caFile().c_str(), 1);
    mine_->control("/control/reset", Json::object());
  }
  void TearDown() override { ::unsetenv("VELMO_EXTRA_CA"); }

  static std::string routeHost(testing::DevBackend& b) { return b.info().value("route_host", ""); }
};

TEST_F(RouteServiceTrustTest, TheExtraCAsServerAnswersAndAnotherCAsIsRefused) {
  EXPECT_TRUE(fetchRouteCountries(routeHost(*mine_)).has_value());
  EXPECT_FALSE(fetchRouteCountries(routeHost(*other_)).has_value());
  // Once the store is in use as well, and the first server still answers after the refusal.
  EXPECT_FALSE(fetchRouteCountries(routeHost(*other_)).has_value());
  EXPECT_TRUE(fetchRouteCountries(routeHost(*mine_)).has_value());
}

TEST_F(RouteServiceTrustTest, TheServersNameIsChecked) {
  // The same server and certificate, reached by an address its certificate does not name.
  const std::string port = std::to_string(mine_->routePort());
  EXPECT_TRUE(fetchRouteCountries("127.0.0.1:" + port).has_value());
  EXPECT_FALSE(fetchRouteCountries("[::ffff:127.0.0.1]:" + port).has_value());
}

TEST_F(RouteServiceTrustTest, RequestsShareTheStoreTheProcessParsedOnce) {
  ASSERT_TRUE(fetchRouteCountries(routeHost(*mine_)).has_value());
  const int parsed = trustStoresParsed();
  mine_->clearRequests();
  // Each request has a fresh handle; none of them parses a store again.
  setRouteRegion(routeHost(*mine_), "JP");
  setRouteCountryNode(routeHost(*mine_), "JP", "203.0.113.5");
  ASSERT_TRUE(fetchRouteCountries(routeHost(*mine_)).has_value());
  EXPECT_FALSE(fetchRouteCountries(routeHost(*other_)).has_value());
  EXPECT_EQ(trustStoresParsed(), parsed);
  // The region and country choices did arrive.
  Json seen = mine_->requests();
  int posts = 0;
  for (const Json& r : seen) posts += r.value("service", "") == "route" && r.value("method", "") == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 2) << seen.dump();
}

TEST_F(RouteServiceTrustTest, WithTheSystemsStoreAloneTheCAFileIsReadOnce) {
  // A release's trust: no extra CA, so both servers are refused, after the handshake.
  const long long caFile = testing::libcurlCAFileSize();
  if (caFile == 0) GTEST_SKIP() << "libcurl names no readable CA file here";
  ::unsetenv("VELMO_EXTRA_CA");
  EXPECT_FALSE(fetchRouteCountries(routeHost(*mine_)).has_value());
  const long long read = testing::bytesReadByProcess();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(fetchRouteCountries(routeHost(*mine_)).has_value());
    EXPECT_FALSE(fetchRouteCountries(routeHost(*other_)).has_value());
  }
  // A fresh handle parsing the file itself reads all of it each time.
  EXPECT_LT(testing::bytesReadByProcess() - read, caFile) << "the CA file holds " << caFile << " bytes";
}

TEST_F(RouteServiceTrustTest, ARequestAfterACancelledOneIsAnswered) {
  mine_->control("/control/status", {{"path", "/api/route/info"},
                                     {"status", 200},
                                     {"body", "{}"},
                                     {"delay_ms", 5000},
                                     {"times", 1}});
  auto life = Context::background();
  std::thread canceller([&] {
    // Cancelled while the request waits for its answer.
    std::this_thread::sleep_for(300ms);
    life->cancel();
  });
  EXPECT_FALSE(fetchRouteCountries(routeHost(*mine_), life).has_value());
  canceller.join();
  auto next = fetchRouteCountries(routeHost(*mine_));
  EXPECT_TRUE(next.has_value());
}

}  // namespace
}  // namespace velmo
