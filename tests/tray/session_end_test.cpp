// The end of the session against a fake logind on a private system bus and a fake GNOME session
// manager on a private session bus. The handler's end takes a while, so an answer sent before it
// finished would be seen.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "dbus_peers.h"
#include "session_peers.h"
#include "tray/session_end.h"

namespace velmo::test {
namespace {

class SessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(privateSessionBus());
    ASSERT_TRUE(privateSystemBus());
  }

  trayHandler handler() {
    trayHandler h;
    h.trayEndSession = [this] {
      ++ends;
      std::this_thread::sleep_for(300ms);
      restored = true;
    };
    h.trayQuit = [this] {
      ++quits;
      quitAfterRestore = restored.load();
    };
    h.go = [this](std::function<void()> f) { workers.emplace_back(std::move(f)); };
    return h;
  }
  void TearDown() override {
    for (auto& t : workers) t.join();
  }

  std::atomic<int> ends{0}, quits{0};
  std::atomic<bool> restored{false}, quitAfterRestore{false};
  std::vector<std::thread> workers;
};

TEST_F(SessionEndTest, LogindShutdownWaitsForTheProxyBeforeReleasingTheInhibitor) {
  FakeLogind logind;
  ASSERT_TRUE(logind.owned);
  auto watch = watchSessionEnd(handler());
  ASSERT_TRUE(pumpUntil([&] { return logind.held.size() == 1; }));
  EXPECT_EQ(logind.requests[0], "shutdown|Velmo|delay");

  // A called-off shutdown while the inhibitor is held changes nothing.
  logind.prepareForShutdown(false);
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(logind.held.size(), 1u);
  EXPECT_FALSE(logind.released(0));
  EXPECT_EQ(ends, 0);

  logind.prepareForShutdown(true);
  ASSERT_TRUE(pumpUntil([&] { return logind.released(0); }));
  EXPECT_TRUE(restored.load()) << "inhibitor released before the proxy was back";
  ASSERT_TRUE(pumpUntil([&] { return quits == 1; }));
  EXPECT_TRUE(quitAfterRestore.load());
  EXPECT_TRUE(watch->ending());

  // Another announcement or a signal does not run the end again.
  logind.prepareForShutdown(true);
  ::raise(SIGTERM);
  pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(quits, 1);

  // Called off after all: a new inhibitor for the next shutdown.
  logind.prepareForShutdown(false);
  EXPECT_TRUE(pumpUntil([&] { return logind.held.size() == 2; }));
}

TEST_F(SessionEndTest, SessionManagerHearsTheEndOnlyAfterTheProxyIsBack) {
  FakeSessionManager sm;
  ASSERT_TRUE(sm.owned);
  sm.restoredAtResponse = [this] { return restored.load(); };
  auto watch = watchSessionEnd(handler());
  ASSERT_TRUE(pumpUntil([&] { return !sm.registeredAs.empty(); }));
  EXPECT_EQ(sm.registeredAs, "velmo");

  // The query is agreed to at once and ends nothing. It is asked again until the client has
  // subscribed, which happens only once the registration's answer has reached it.
  ASSERT_TRUE(pumpUntil([&] {
    if (!sm.responses.empty()) return true;
    sm.signal("QueryEndSession");
    pumpUntil([&] { return !sm.responses.empty(); }, 100ms);
    return !sm.responses.empty();
  }));
  pumpUntil([] { return false; }, 200ms);
  sm.responses.resize(1);
  EXPECT_TRUE(sm.responses[0].ok);
  EXPECT_EQ(ends, 0);

  sm.signal("EndSession");
  ASSERT_TRUE(pumpUntil([&] { return sm.responses.size() == 2; }));
  EXPECT_TRUE(sm.responses[1].ok);
  EXPECT_TRUE(sm.responses[1].restored) << "answered before the proxy was back";
  ASSERT_TRUE(pumpUntil([&] { return quits == 1; }));
  EXPECT_EQ(ends, 1);
}

TEST_F(SessionEndTest, WithoutLogindOrSessionManagerSignalsStillWork) {
  auto watch = watchSessionEnd(handler());
  ::raise(SIGHUP);
  ::raise(SIGTERM);
  ASSERT_TRUE(pumpUntil([&] { return quits == 1; }));
  EXPECT_TRUE(quitAfterRestore.load());
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace velmo::test

namespace velmo::test {
namespace {

TEST_F(SessionEndTest, AfterDetachSignalsAreSwallowed) {
  auto watch = watchSessionEnd(handler());
  watch->detach();
  ::raise(SIGTERM);
  ::raise(SIGINT);
  pumpUntil([] { return false; }, 300ms);
  // Still here, and nothing ran.
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace velmo::test
