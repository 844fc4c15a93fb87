// Runs the built program as a child with an environment of the test's choosing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"

namespace velmo {

class ChildProcess {
 public:
  // `env` replaces the whole environment; stderr (and stdout) go to `logPath`.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& logPath)
      : logPath_(logPath) {
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(30));
    }
  }

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

  // The exit status, or nullopt when it has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  void terminate() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(20));
    }
  }

  std::string output() const { return readFile(logPath_).valueOr(""); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string logPath_;
};

}  // namespace velmo
