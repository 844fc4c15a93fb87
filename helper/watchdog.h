// A deadline for one connection or request: when it passes, everything registered is closed,
// which fails whatever operation is pending on it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "asio_setup.h"

namespace velmo::node {

class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  static std::shared_ptr<Watchdog> start(const asio::any_io_executor& ex, Clock::duration first);

  explicit Watchdog(const asio::any_io_executor& ex) : timer_(ex) {}
  // Moves the deadline to `d` from now.
  void extend(Clock::duration d) { deadline_ = Clock::now() + d; }
  void onExpire(std::function<void()> closer);
  // Disarms it and drops the closers.
  void stop();
  bool expired() const { return expired_; }

 private:
  awaitable<void> run();

  asio::steady_timer timer_;
  Clock::time_point deadline_;
  std::vector<std::function<void()>> closers_;
  bool stopped_ = false;
  bool expired_ = false;
};

using WatchdogPtr = std::shared_ptr<Watchdog>;

}  // namespace velmo::node
