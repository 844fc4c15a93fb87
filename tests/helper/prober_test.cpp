// velmo-node -urltest: JSON-lines requests in, {"id", "milliseconds"} answers out, served
// concurrently through the node's outbound, bound to the named interface.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

namespace velmo::test {
namespace {

class Prober : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = testCerts();
    ASSERT_FALSE(certs.caCert.empty());
    ASSERT_TRUE(proc.start({nodeBinary(), "-urltest"}, {{"VELMO_EXTRA_CA", certs.caCert}}, true, true, false));
  }

  void send(const std::string& line) { ASSERT_TRUE(sendAllFd(proc.stdinFd(), line + "\n")); }

  static bool sendAllFd(int fd, const std::string& s) {
    return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  std::string request(const std::string& id, const Json& out, const std::string& url, int timeoutMs = 3000,
                      Json network = Json{{"dns", Json::array()}, {"interface", "lo"}, {"ipv4", "127.0.0.1"}, {"ipv6", ""}}) {
    return Json{{"id", id}, {"network", network}, {"out", out}, {"timeout_ms", timeoutMs}, {"url", url}}.dump();
  }

  // Answers in arrival order, until `count` arrived or the timeout.
  std::vector<std::pair<std::string, long long>> answers(std::size_t count, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{proc.stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(proc.stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        auto j = parseJson(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (j) got.emplace_back(j->value("id", ""), j->value("milliseconds", 0ll));
      }
    }
    return got;
  }

  long long answerFor(const std::string& id) {
    for (const auto& [i, ms] : got)
      if (i == id) return ms;
    return 0;
  }

  ChildProcess proc;
  std::string pending;
  std::vector<std::pair<std::string, long long>> got;
};

TEST_F(Prober, AnswersConcurrentRequestsByIdAndEndsWithItsInput) {
  CheckServer check;
  CheckServer tlsCheck(true);
  auto ss = startSsServer("chacha20-ietf-poly1305", "pw");
  if (!ss) GTEST_SKIP() << "ss-server not available";
  // A node that accepts and then says nothing: only the timeout ends the request.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(silent, 8);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int silentPort = ntohs(a.sin_port);

  Json direct = {{"type", "direct"}};
  Json ssOut = {{"type", "shadowsocks"}, {"server", "127.0.0.1"}, {"server_port", ss->port},
                {"method", "chacha20-ietf-poly1305"}, {"password", "pw"}};
  Json silentNode = {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", silentPort}};
  Json deadNode = {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", freePort()}};

  auto start = std::chrono::steady_clock::now();
  send(request("1", silentNode, check.url(), 1500));
  send("this is not JSON");
  send(request("2", direct, check.url()));
  send(request("3", ssOut, check.url()));
  send(request("4", direct, tlsCheck.url()));
  send(request("5", deadNode, check.url()));
  send(request("6", direct, "http://127.0.0.1:" + std::to_string(freePort()) + "/generate_204"));
  auto all = answers(6, 20s);
  ASSERT_EQ(all.size(), 6u);
  // The silent node answered last, after its own timeout and not much later.
  EXPECT_EQ(all.back().first, "1");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(answerFor("1"), 0);
  EXPECT_LT(elapsed, 10s);
  EXPECT_GT(answerFor("2"), 0);
  EXPECT_GT(answerFor("3"), 0);
  EXPECT_GT(answerFor("4"), 0);
  EXPECT_LE(answerFor("5"), 0);
  EXPECT_LE(answerFor("6"), 0);
  EXPECT_EQ(check.hits(), 2);
  EXPECT_EQ(tlsCheck.hits(), 1);

  proc.closeStdin();
  EXPECT_EQ(proc.wait(10s), 0);
  ::close(silent);
}

TEST_F(Prober, ResolvesNodeHostsWithTheGivenDnsServer) {
  CheckServer check;
  DnsServer dns;
  auto socks = startMicrosocks();
  if (!socks) GTEST_SKIP() << "microsocks not available";
  Json node = {{"type", "socks"}, {"server", "node.velmo.test"}, {"server_port", socks->port}};
  Json network = {{"dns", Json::array({"127.0.0.1:" + std::to_string(dns.port())})},
                  {"interface", "lo"}, {"ipv4", "127.0.0.1"}, {"ipv6", ""}};
  send(request("a", node, check.url(), 3000, network));
  Json direct = {{"type", "direct"}};
  send(request("b", direct, "http://check.velmo.test:" + std::to_string(check.port()) + "/generate_204", 3000, network));
  answers(2, 15s);
  EXPECT_GT(answerFor("a"), 0);
  EXPECT_GT(answerFor("b"), 0);
  EXPECT_GE(dns.queries(), 2);
  EXPECT_EQ(check.hits(), 2);

  // Bound to an interface that does not exist, nothing can succeed.
  Json nowhere = {{"dns", Json::array()}, {"interface", "velmo-none0"}, {"ipv4", ""}, {"ipv6", ""}};
  send(request("c", direct, check.url(), 2000, nowhere));
  answers(3, 10s);
  EXPECT_LE(answerFor("c"), 0);
  proc.closeStdin();
  EXPECT_EQ(proc.wait(10s), 0);
}

}  // namespace
}  // namespace velmo::test
