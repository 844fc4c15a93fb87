// Background tasks owned by one object: each runs on its own thread, finished threads are
// reaped as new tasks start, and joinAll waits for the rest.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velmo {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread. After close() the task runs nowhere and false is returned.
  bool go(std::function<void()> task);
  // Refuses new tasks and waits for the running ones (except the caller's own).
  void joinAll();
  // Tasks started and not yet finished.
  int running() const;

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reapLocked(std::list<std::thread>& out);

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace velmo
