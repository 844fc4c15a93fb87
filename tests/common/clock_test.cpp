/*
 * Blocks threads on a manual or a real clock and checks when and why they wake. On the manual
 * clock a test first waits for its sleepers to register, then advances time by hand. Cancelling
 * the context ends a wait early on either clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

bool within(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ManualClock, SleepersWakeOnlyWhenTheirTimeHasCome) {
  ManualClock clock;
  auto start = clock.now();
  std::atomic<int> woke{0};
  std::thread shortSleep([&] {
    clock.sleepFor(10s);
    woke |= 1;
  });
  std::thread longSleep([&] {
    clock.sleepFor(600s);
    woke |= 2;
  });
  // Both must be registered before time moves: a thread that starts sleeping after an advance
  // would count from the later time, and a join below could hang.
  ASSERT_TRUE(within([&] { return clock.sleepers() == 2; }));
  // The count is by exact length, not up to it: 600s gives 1 although two threads are asleep.
  EXPECT_EQ(clock.sleepers(10s), 1);
  EXPECT_EQ(clock.sleepers(600s), 1);
  EXPECT_EQ(clock.sleepers(1s), 0);
  clock.advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1s);
  shortSleep.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(590s);
  longSleep.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(clock.now() - start, 600s);
  clock.sleepFor(0s);  // nothing to wait for
}

// A background task's long wait must end with its owner (the tunnel shutting down), on either
// clock, and report that it did not sleep its full time.
TEST(Clock, SleepUnlessEndsWithTheContext) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), Clock::real().get()}) {
    auto life = Context::background();
    // -1 means still asleep, so it can't be confused with the 0 of a sleep cut short.
    std::atomic<int> slept{-1};
    std::thread sleeper([&] { slept = clock->sleepUnless(600s, *life) ? 1 : 0; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(slept.load(), -1);
    life->cancel();
    sleeper.join();
    EXPECT_EQ(slept.load(), 0);
  }
  auto life = Context::background();
  // sleepUnless blocks the calling thread, so another one has to move the manual time.
  std::thread advancer([&] {
    ASSERT_TRUE(within([&] { return manual.sleepers(10s) == 1; }));
    manual.advance(10s);
  });
  EXPECT_TRUE(manual.sleepUnless(10s, *life));
  advancer.join();
  EXPECT_TRUE(Clock::real()->sleepUnless(1ms, *life));
}

TEST(RealClock, Sleeps) {
  auto clock = Clock::real();
  EXPECT_EQ(clock, Clock::real());
  auto before = clock->now();
  clock->sleepFor(20ms);
  EXPECT_GE(clock->now() - before, 20ms);
}

}  // namespace
}  // namespace velmo
