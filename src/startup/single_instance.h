// One running Velmo per user: a flock'd lock file plus a Unix socket beside it, both named after
// the application identifier. A later launch hands its arguments and working folder to the
// running one over the socket and ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace velmo {

// What a later launch sent.
struct Handover {
  std::vector<std::string> args;
  std::string workingDir;
};

struct InstanceClaim;
Result<InstanceClaim> claimSingleInstance(const std::vector<std::string>& args);

// The lock held by the main instance for its whole life, and the socket it listens on.
class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Answers later launches on a thread of its own; `onHandover` runs on that thread once per
  // launch. Connections made before this call wait in the socket's queue.
  void listen(std::function<void(const Handover&)> onHandover);

 private:
  friend Result<InstanceClaim> claimSingleInstance(const std::vector<std::string>& args);
  SingleInstance(int lockFd, int listenFd, std::string socketPath);
  void serve();

  int lockFd_;
  int listenFd_;
  int stopPipe_[2] = {-1, -1};
  std::string socketPath_;
  std::function<void(const Handover&)> onHandover_;
  std::thread thread_;
};

struct InstanceClaim {
  // Set when this process is now the main instance.
  std::unique_ptr<SingleInstance> primary;
  // True when another instance is running and has received `args`; the caller ends with 0.
  bool handedOver = false;
};

// claimSingleInstance(args) takes the lock, or hands `args` (and the working folder) to the
// instance that holds it; an error when neither works within a few seconds.

// Whether some process holds the single-instance lock (this one included).
bool mainInstanceRunning();

// The folder of the lock and the socket: $XDG_RUNTIME_DIR, else a 0700 folder of this user's
// own under the temporary folder (created when missing; refused when it is someone else's or
// open to others). With `create` false a missing fallback folder is an error.
Result<std::string> instanceDir(bool create = true);

}  // namespace velmo
