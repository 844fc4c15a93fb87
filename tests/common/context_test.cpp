#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace velmo
