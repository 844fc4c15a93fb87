// Time for waits that tests must control. The real clock sleeps; a ManualClock lets a test move
// time forward and wakes the sleepers whose time has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "common/context.h"

namespace velmo {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleepFor(Duration d) = 0;
  // Like sleepFor, but returns false at once when `until` ends first.
  virtual bool sleepUnless(Duration d, const Context& until) = 0;

  // The steady clock; one shared instance.
  static std::shared_ptr<Clock> real();
};

class ManualClock : public Clock {
 public:
  TimePoint now() const override;
  // Returns once the clock has been advanced by at least `d` since the call.
  void sleepFor(Duration d) override;
  bool sleepUnless(Duration d, const Context& until) override;
  void advance(Duration d);
  // Calls of sleepFor currently waiting; with `d`, those that asked for exactly that long.
  int sleepers() const;
  int sleepers(Duration d) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  std::multiset<Duration> asleep_;
};

}  // namespace velmo
