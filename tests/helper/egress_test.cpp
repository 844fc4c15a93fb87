// The egress's periodic connectivity check over https: each check after the first resumes the
// check server's TLS session instead of a full handshake, and a session held for one server
// never spares another server its certificate check.
#include "egress.h"

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "in_process.h"
#include "http_fetch.h"
#include "tls_stream.h"

namespace velmo::node {
namespace {

using velmo::test::CheckServer;
using velmo::test::testCerts;

using velmo::test::runUntil;
using velmo::test::trustingContexts;

TEST(Egress, HealthChecksResumeTheCheckServersTlsSession) {
  ASSERT_FALSE(testCerts().caCert.empty());
  CheckServer check(true);
  auto url = parseUrl(check.url());
  ASSERT_TRUE(url);
  HelperConfig config;
  config.psiphonForm = true;
  config.nodes.push_back(EgressNode{});  // the direct way out
  EgressTiming timing;
  timing.healthInterval = std::chrono::milliseconds(20);
  asio::io_context io;
  Egress egress(io.get_executor(), config, trustingContexts(), *url, timing);
  egress.start();
  ASSERT_TRUE(runUntil(io, [&] { return check.hits() >= 4; })) << check.hits() << " checks";
  // The first check makes the session; every one after it resumes it.
  EXPECT_GE(check.resumed(), 3);
  EXPECT_EQ(check.resumed(), check.hits() - 1);
}

TEST(FetchStatus, AHeldSessionDoesNotSpareAnotherServerItsCertificateCheck) {
  ASSERT_FALSE(testCerts().strangerCert.empty());
  CheckServer good(true);
  CheckServer stranger(true, false);
  asio::io_context io;
  auto session = std::make_shared<TlsSession>();
  bool done = false;
  int code = 0;  // the status, 0 on failure
  std::string error;
  auto fetch = [&](const CheckServer& server) {
    done = false;
    code = 0;
    error.clear();
    auto url = parseUrl(server.url());
    ASSERT_TRUE(url);
    asio::co_spawn(
        io,
        [&, target = *url]() -> awaitable<void> {
          tcp::socket socket(io);
          auto [ec] =
              co_await socket.async_connect(tcp::endpoint(asio::ip::make_address(target.host), target.port), nothrow);
          if (ec) {
            error = ec.message();
          } else {
            auto stream = std::make_shared<TcpStream>(std::move(socket));
            auto status = co_await fetchStatus(stream, target, trustingContexts(), session);
            if (status) code = *status; else error = status.error();
            stream->close();
          }
          done = true;
        },
        asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
  };

  fetch(good);
  EXPECT_EQ(code, 204) << error;
  ASSERT_NE(session->get(), nullptr) << "no session kept";

  fetch(stranger);
  EXPECT_EQ(code, 0) << "a certificate nothing trusts was accepted";
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_EQ(stranger.hits(), 0);
  EXPECT_EQ(session->get(), nullptr) << "a failed request kept its session";

  // The trusted server still answers, over a full handshake again.
  fetch(good);
  EXPECT_EQ(code, 204) << error;
  EXPECT_EQ(good.hits(), 2);
  EXPECT_EQ(good.resumed(), 0);
}

}  // namespace
}  // namespace velmo::node
