// Cancellation and time limits for background work: a Context is a shared cancel flag with an
// optional deadline. Children are cancelled with their parent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that ends only when cancelled.
  static std::shared_ptr<Context> background();
  // A child that also ends at `timeout` from now (or when the parent ends).
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout);
  static std::shared_ptr<Context> withCancel(const std::shared_ptr<Context>& parent);

  void cancel();
  // True once cancelled or past the deadline.
  bool done() const;
  bool cancelled() const { return cancelled_.load() != 0; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (a large value when there is none; zero when done).
  Clock::duration remaining() const;

  // Children still on the list to cancel, including ones already gone that were not yet dropped.
  std::size_t trackedChildren() const;

  // Sleeps up to `d`; returns false when the context ended first. The sleep is one system call on
  // the cancel flag with no lock around it (common/word_wait.h); a condition variable's timed
  // wait adds a second one to retake its mutex.
  bool wait(Clock::duration d) const;

 private:
  Context() = default;
  void addChild(const std::shared_ptr<Context>& child);

  std::atomic<std::uint32_t> cancelled_{0};  // 1 once cancelled; the word waiters sleep on
  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;  // children_
  std::vector<std::weak_ptr<Context>> children_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace velmo
