#include "tunnel/tasks.h"

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velmo {

namespace {

// Never freed: tasks that outlive the wait at exit may still touch it.
struct Running {
  std::mutex mu;
  std::condition_variable idle;
  int count = 0;
};
Running& running() {
  static Running* r = new Running;
  return *r;
}

void drainAtExit() {
  Running& r = running();
  std::unique_lock lock(r.mu);
  r.idle.wait_for(lock, std::chrono::seconds(2), [&] { return r.count == 0; });
}

}  // namespace

void runTask(std::function<void()> task) {
  // OpenSSL registers its clean-up at exit when first initialised; doing that before ours makes
  // ours run first, while the library still works.
  static const bool installed = [] {
    OPENSSL_init_ssl(0, nullptr);
    return std::atexit(drainAtExit) == 0;
  }();
  (void)installed;
  Running& r = running();
  {
    std::lock_guard lock(r.mu);
    ++r.count;
  }
  std::thread([task = std::move(task), &r] {
    task();
    std::lock_guard lock(r.mu);
    if (--r.count == 0) r.idle.notify_all();
  }).detach();
}

}  // namespace velmo
