// Route-service requests give up when their owner ends, not after their own 8 or 30 s limit:
// quitting must never wait on a route host that accepts nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/context.h"
#include "modes/route_service.h"
#include "test_support/tcp_listeners.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::TcpListener;

TEST(RouteService, RequestsEndWithTheirContext) {
  TcpListener silent(TcpListener::Kind::blackholed);
  ASSERT_GT(silent.port(), 0);
  const std::string host = "127.0.0.1:" + silent.portText();
  const std::string proxy = "http://" + host;

  struct Call {
    const char* name;
    std::function<bool(const ContextPtr&)> run;  // true: the call reported success
  };
  const std::vector<Call> calls = {
      {"route info", [&](const ContextPtr& c) { return fetchRouteCountries(host, c).has_value(); }},
      {"region", [&](const ContextPtr& c) { setRouteRegion(host, "JP", c); return false; }},
      {"country node",
       [&](const ContextPtr& c) { setRouteCountryNode(host, "JP", "203.0.113.5", c); return false; }},
      {"proxy check",
       [&](const ContextPtr& c) { return checkThroughProxy("http://example.test/", proxy, c); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    auto life = Context::background();
    auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { return call.run(life); });
    std::this_thread::sleep_for(200ms);
    life->cancel();
    // Well under the request's own limit; the progress check runs about once a second.
    ASSERT_EQ(done.wait_for(6s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  }

  // An owner that has already ended sends nothing at all.
  auto ended = Context::background();
  ended->cancel();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetchRouteCountries(host, ended).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace velmo
