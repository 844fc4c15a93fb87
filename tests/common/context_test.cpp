#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/context.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesWaitersAndChildren) {
  auto parent = Context::background();
  auto child = Context::withCancel(parent);
  std::thread t([&] { std::this_thread::sleep_for(20ms); parent->cancel(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_TRUE(child->done());
}

// Every thread waiting on a context wakes at its cancel, one cancelled before a wait returns at
// once, and a wait that is not cut short sleeps its whole time.
TEST(Context, CancelWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  auto ctx = Context::background();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (!ctx->wait(60s)) ++woken;
    });
  }
  std::this_thread::sleep_for(20ms);
  ctx->cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_FALSE(ctx->wait(60s));
  auto quiet = Context::background();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiet->wait(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(quiet->wait(-5ms));
}

TEST(Context, DeadlineEndsWait) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  EXPECT_FALSE(ctx->wait(5s));
  EXPECT_TRUE(ctx->done());
  EXPECT_FALSE(ctx->cancelled());
  auto later = Context::withTimeout(Context::background(), 5s);
  EXPECT_TRUE(later->wait(1ms));
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto parent = Context::background();
  parent->cancel();
  EXPECT_TRUE(Context::withCancel(parent)->done());
}

// A parent that lives all day sees a child per request; the ones gone must not pile up, and the
// live ones must still be cancelled with it.
TEST(Context, ChildrenGoneAreDroppedAndLiveOnesStillCancelled) {
  auto parent = Context::background();
  std::vector<ContextPtr> live;
  for (int i = 0; i < 100000; ++i) {
    auto child = Context::withTimeout(parent, 1h);
    if (i % 1000 == 0) live.push_back(child);
  }
  EXPECT_LE(parent->trackedChildren(), 2 * live.size() + 2);
  parent->cancel();
  for (const auto& c : live) EXPECT_TRUE(c->cancelled());
}

}  // namespace
}  // namespace velmo
