// Child processes started with an argument vector (never through a shell), with optional pipes.
// On Linux every child is started from one long-lived thread and gets PR_SET_PDEATHSIG(SIGKILL),
// so it dies with the program however the program ends (the signal follows the thread that
// forked, which lives as long as the process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/result.h"

namespace velmo {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::string workDir;            // empty: the caller's
  bool pipeStdin = false;         // otherwise /dev/null
  bool pipeStdout = false;        // otherwise /dev/null
  bool pipeStderr = false;        // otherwise /dev/null
};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Pipe ends owned by the caller after a take (-1 when not requested or already taken).
  int takeStdin();
  int takeStdout();
  int takeStderr();

  // SIGKILL, unless the process has already been reaped.
  void kill();
  // Blocks until the process ends and reaps it; every caller gets the same wait status.
  int wait();
  // True once the process has been reaped (by wait or here), within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout);
  bool exited();

 private:
  friend Result<std::shared_ptr<Process>> startProcess(const SpawnOptions& options);
  Process() = default;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts the program; the error is the operating system's text ("fork/exec <path>: ...").
Result<std::shared_ptr<Process>> startProcess(const SpawnOptions& options);

}  // namespace velmo
