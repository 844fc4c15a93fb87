#include "app/app_tasks.h"

#include <vector>

#include "common/thread_name.h"

namespace velmo {

TaskGroup::~TaskGroup() {
  joinAll();
  // Only the destroying task's own thread can be left; it is already on its way out.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : tasks_) {
    if (t->thread.joinable()) t->thread.detach();
  }
}

void TaskGroup::reapLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished) {
      out.push_back(std::move((*it)->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::go(std::function<void()> task) {
  std::list<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    reapLocked(done);
    auto t = std::make_shared<Task>();
    tasks_.push_back(t);
    // The thread only touches its own record, so it never outlives what it uses.
    t->thread = std::thread([t, fn = std::move(task)] {
      nameThisThread("app-task");
      fn();
      t->finished.store(true);
    });
  }
  for (auto& th : done) th.join();
  return true;
}

void TaskGroup::joinAll() {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // A task that ends the program (Quit) may be the one shutting down; it cannot join
      // itself and stays listed until the group is destroyed.
      if ((*it)->thread.get_id() == self) {
        ++it;
        continue;
      }
      toJoin.push_back(std::move((*it)->thread));
      it = tasks_.erase(it);
    }
  }
  for (auto& th : toJoin) {
    if (th.joinable()) th.join();
  }
}

int TaskGroup::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& t : tasks_) n += t->finished ? 0 : 1;
  return n;
}

}  // namespace velmo
