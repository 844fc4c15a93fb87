// Network namespaces for tests (root only): the calling thread moves into a fresh network of its
// own (lo up), and a peer namespace, held by a sleeping child, sits at the far end of veth
// cables. This kernel has veth and tun but no dummy or netem devices: delays and drops are the
// tests' own listeners' business.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace velmo::testing {

// Runs a command line through /bin/sh; true when it exits 0.
inline bool sh(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Moves the calling thread (and the threads it starts later) into a new network namespace with
// lo up. False when not permitted.
inline bool enterNewNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return sh("ip link set lo up");
}

// Moves the calling thread into a mount namespace of its own, nothing propagating back, with a
// sysfs showing the links of the network namespace it is in now (call after enterNewNetwork()).
inline bool enterNewMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

// Lays `file` over `target` in the current mount namespace (only after enterNewMounts()).
inline bool bindFile(const std::string& file, const std::string& target) {
  return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

inline ino_t namespaceOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PeerNamespace {
 public:
  PeerNamespace() {
    std::string unshareExe = "/usr/bin/unshare";
    char* argv[] = {unshareExe.data(), const_cast<char*>("-n"), const_cast<char*>("sleep"),
                    const_cast<char*>("600"), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    const ino_t mine = namespaceOf("/proc/self/task/" + std::to_string(::gettid()) + "/ns/net");
    for (int i = 0; i < 200; ++i) {  // until unshare has run
      ino_t theirs = namespaceOf(path());
      if (theirs != 0 && theirs != mine) {
        ok_ = run("ip link set lo up");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PeerNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  // A command line run inside the peer namespace.
  bool run(const std::string& command) const {
    return sh("nsenter -t " + std::to_string(pid_) + " -n sh -c '" + command + "'");
  }
  // Starts `fn` on a thread living in the peer namespace (its sockets belong there).
  std::thread thread(std::function<void()> fn) const {
    return std::thread([p = path(), fn = std::move(fn)] {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      fn();
    });
  }
  // A T built on a thread in the peer namespace: its sockets and threads live there. Null when
  // that thread could not enter it.
  template <class T, class... Args>
  std::unique_ptr<T> make(Args&&... args) const {
    std::unique_ptr<T> out;
    thread([&] { out = std::make_unique<T>(std::forward<Args>(args)...); }).join();
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A veth cable from the current namespace (`local`, address/prefix) to the peer (`remote`).
inline bool veth(const PeerNamespace& peer, const std::string& local, const std::string& localAddr,
                 const std::string& remote, const std::string& remoteAddr) {
  return sh("ip link add " + local + " type veth peer name " + remote + " netns " + std::to_string(peer.pid())) &&
         sh("ip addr add " + localAddr + " dev " + local + " && ip link set " + local + " up") &&
         peer.run("ip addr add " + remoteAddr + " dev " + remote + " && ip link set " + remote + " up");
}

}  // namespace velmo::testing
