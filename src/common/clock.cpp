#include "common/clock.h"

#include <thread>

namespace velmo {

namespace {

class RealClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration d) override { std::this_thread::sleep_for(d); }
  bool sleepUnless(Duration d, const Context& until) override { return until.wait(d); }
};

}  // namespace

std::shared_ptr<Clock> Clock::real() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::sleepFor(Duration d) {
  std::unique_lock lock(mu_);
  TimePoint until = now_ + d;
  auto mine = asleep_.insert(d);
  cv_.wait(lock, [&] { return now_ >= until; });
  asleep_.erase(mine);
}

bool ManualClock::sleepUnless(Duration d, const Context& until) {
  std::unique_lock lock(mu_);
  TimePoint until_time = now_ + d;
  auto mine = asleep_.insert(d);
  // A context cannot wake this condition variable; a short tick notices it ending.
  while (now_ < until_time && !until.done()) {
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  asleep_.erase(mine);
  return now_ >= until_time;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(asleep_.size());
}

int ManualClock::sleepers(Duration d) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(asleep_.count(d));
}

}  // namespace velmo
