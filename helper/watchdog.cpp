#include "watchdog.h"

namespace velmo::node {

std::shared_ptr<Watchdog> Watchdog::start(const asio::any_io_executor& ex, Clock::duration first) {
  auto wd = std::make_shared<Watchdog>(ex);
  wd->extend(first);
  asio::co_spawn(ex, [wd]() -> awaitable<void> { co_await wd->run(); }, asio::detached);
  return wd;
}

void Watchdog::onExpire(std::function<void()> closer) {
  if (expired_) {
    closer();
    return;
  }
  if (!stopped_) closers_.push_back(std::move(closer));
}

void Watchdog::stop() {
  stopped_ = true;
  closers_.clear();
  timer_.cancel();
}

awaitable<void> Watchdog::run() {
  // The timer only wakes at the old deadline and re-arms, so extend() stays cheap.
  while (!stopped_) {
    timer_.expires_at(deadline_);
    co_await timer_.async_wait(nothrow);
    if (stopped_) break;
    if (Clock::now() >= deadline_) {
      expired_ = true;
      auto closers = std::move(closers_);
      closers_.clear();
      for (auto& c : closers) c();
      break;
    }
  }
}

}  // namespace velmo::node
