#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "modes/race.h"
#include "test_support/tcp_listeners.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::TcpListener;
using Kind = TcpListener::Kind;
using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

TEST(TcpOK, LoopbackPeers) {
  TcpListener answering(Kind::answering);
  TcpListener refusing(Kind::refusing);
  TcpListener blackholed(Kind::blackholed);
  struct Case {
    const char* name;
    std::string host;
    int port;
    bool ok;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
  } cases[] = {
      {"answering", "127.0.0.1", answering.port(), true, 0ms, 1000ms},
      {"localhost", "localhost", answering.port(), true, 0ms, 1000ms},
      {"refusing", "127.0.0.1", refusing.port(), false, 0ms, 1000ms},
      {"black-holed", "127.0.0.1", blackholed.port(), false, 2400ms, 3500ms},
      {"port 0", "127.0.0.1", 0, false, 0ms, 100ms},
      {"port wrapping to a live one", "127.0.0.1", answering.port() + 65536, false, 0ms, 100ms},
      {"no host", "", answering.port(), false, 0ms, 100ms},
  };
  for (const Case& c : cases) {
    auto start = SteadyClock::now();
    EXPECT_EQ(tcpOK(c.host, c.port, kRaceAttemptLimit), c.ok) << c.name;
    auto took = since(start);
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LE(took, c.atMost) << c.name;
  }
}

TEST(TcpOK, SlowPeerConnectsOnTheRetransmittedSyn) {
  // The first SYN is dropped; the retransmission about 1 s later finds the queue drained.
  TcpListener slow(Kind::slow);
  auto start = SteadyClock::now();
  EXPECT_TRUE(tcpOK("127.0.0.1", slow.port(), kRaceAttemptLimit));
  EXPECT_GE(since(start), 700ms);
  EXPECT_LE(since(start), 2400ms);
}

TEST(TcpOK, IPv6Loopback) {
  if (!testing::ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  TcpListener answering(Kind::answering, "::1");
  EXPECT_TRUE(tcpOK("::1", answering.port(), 1s));
  TcpListener refusing(Kind::refusing, "::1");
  EXPECT_FALSE(tcpOK("::1", refusing.port(), 1s));
}

TEST(Race, Table) {
  TcpListener answering(Kind::answering);
  TcpListener refusing(Kind::refusing);
  TcpListener blackholed(Kind::blackholed);
  const std::string live = answering.portText();
  struct Case {
    const char* name;
    std::vector<RaceTarget> targets;
    std::chrono::milliseconds limit;
    std::string winner;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
  } cases[] = {
      {"no targets", {}, 3000ms, "", 0ms, 100ms},
      {"one answering", {{"127.0.0.1", live, "A"}}, 3000ms, "A", 0ms, 1000ms},
      // Every attempt fails at once, yet the race lasts its whole limit.
      {"only refusing", {{"127.0.0.1", refusing.portText(), "R"}}, 1500ms, "", 1450ms, 2500ms},
      {"fast beside black-holed", {{"127.0.0.1", blackholed.portText(), "B"}, {"localhost", live, "F"}},
       4000ms, "F", 0ms, 700ms},
      {"black-holed until the limit", {{"127.0.0.1", blackholed.portText(), "B"}}, 1500ms, "",
       1450ms, 2500ms},
      {"bad ports never win",
       {{"127.0.0.1", "0", "zero"},
        {"127.0.0.1", "x", "x"},
        {"127.0.0.1", "70000", "big"},
        {"127.0.0.1", std::to_string(answering.port() + 65536), "wrapped"},
        {"127.0.0.1", "-" + live, "negative"},
        {"127.0.0.1", " " + live, "spaced"},
        {"127.0.0.1", "", "empty"}},
       1000ms, "", 950ms, 2000ms},
  };
  for (const Case& c : cases) {
    auto start = SteadyClock::now();
    EXPECT_EQ(race(c.targets, c.limit), c.winner) << c.name;
    auto took = since(start);
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LE(took, c.atMost) << c.name;
  }
}

TEST(Race, SlowWinsLateAndFastAfterSlowWinsAtOnce) {
  TcpListener refusing(Kind::refusing);
  TcpListener slow(Kind::slow);
  auto start = SteadyClock::now();
  EXPECT_EQ(race({{"127.0.0.1", refusing.portText(), "R"}, {"127.0.0.1", slow.portText(), "S"}}, 4s), "S");
  EXPECT_GE(since(start), 700ms);
  EXPECT_LE(since(start), 2400ms);

  TcpListener slowAgain(Kind::slow, "127.0.0.1", 3s);
  TcpListener fast(Kind::answering);
  start = SteadyClock::now();
  EXPECT_EQ(race({{"127.0.0.1", slowAgain.portText(), "S"}, {"127.0.0.1", fast.portText(), "F"}}, 4s), "F");
  EXPECT_LE(since(start), 700ms);
}

TEST(Race, OnlyTheFirstWinnerCounts) {
  TcpListener a(Kind::answering);
  std::vector<RaceTarget> targets;
  for (int i = 0; i < 8; ++i) targets.push_back({"127.0.0.1", a.portText(), "L" + std::to_string(i)});
  std::string w = race(targets, 3s);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], 'L');
}

TEST(Race, IPv6AndLocalhostTargets) {
  if (!testing::ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  TcpListener v6(Kind::answering, "::1");
  EXPECT_EQ(race({{"::1", v6.portText(), "six"}}, 3s), "six");
  TcpListener v4(Kind::answering);
  EXPECT_EQ(race({{"localhost", v4.portText(), "local"}}, 3s), "local");
}

TEST(Race, LateAttemptsOutliveTheCaller) {
  TcpListener slow(Kind::slow);
  TcpListener blackholed(Kind::blackholed);
  // The race gives up long before either attempt ends; the slow one still connects later and
  // writes into state the caller no longer holds.
  for (int i = 0; i < 4; ++i) {
    std::vector<RaceTarget> targets = {{"127.0.0.1", slow.portText(), "S"},
                                       {"127.0.0.1", blackholed.portText(), "B"}};
    EXPECT_EQ(race(targets, 50ms), "") << i;
  }
  // Long enough for every attempt to finish (2.5 s each) while the listeners still exist.
  std::this_thread::sleep_for(kRaceAttemptLimit + 500ms);
}

TEST(UriHostPort, Table) {
  struct Case {
    const char* uri;
    const char* host;
    int port;
  } cases[] = {
      {"hysteria2://user:pass@example.com/path?q=1#frag", "example.com", 0},
      {"hysteria2://pw@example.com:8443/?sni=x", "example.com", 8443},
      {"hysteria2://pw@example.com:20000-30000", "example.com", 0},
      {"hysteria2://pw@example.com:443,8443", "example.com", 0},
      {"anytls://[2001:db8::1]:8443", "2001:db8::1", 8443},
      {"anytls://[2001:db8::1]", "[2001:db8::1]", 0},
      {"anytls://2001:db8::1", "2001:db8::1", 0},
      {"hysteria2://a@b@c@host.example:9", "host.example", 9},
      {"hysteria2://a@b/c@d:1", "b", 0},
      {"example.com:80", "example.com", 80},
      {"", "", 0},
      {"://", "", 0},
      {"@", "", 0},
      {"[::1", "[::1", 0},
      {"h:", "h", 0},
      {"h:99999", "h", 99999},
      {"h:99999999999999999999", "h", 0},
      {"h:+80", "h", 0},
      {"h:x", "h", 0},
      {"[a]b:1", "[a]b:1", 0},
      {"a]:1", "a]:1", 0},
      {":80", "", 80},
  };
  for (const Case& c : cases) {
    HostPort hp = uriHostPort(c.uri);
    EXPECT_EQ(hp.host, c.host) << '"' << c.uri << '"';
    EXPECT_EQ(hp.port, c.port) << '"' << c.uri << '"';
  }
}

TEST(RacePort, Table) {
  struct Case {
    const char* text;
    int port;
  } cases[] = {{"443", 443}, {"1", 1}, {"65535", 65535}, {"65536", 0}, {"70000", 0}, {"0", 0},
               {"x", 0},     {"", 0},  {"-1", 0},        {"+1", 0},     {" 1", 0},    {"0443", 443},
               {"999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(racePort(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace velmo
