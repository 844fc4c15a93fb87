// velmo-netns-run COMMAND [ARG...]: runs COMMAND as if on a machine of its own whose only real
// network is an Ethernet-type adapter "eth0" (192.0.2.2/24, default route via 192.0.2.1) cabled
// to a peer namespace (192.0.2.1). The command finds the peer as VELMO_NETNS_PEER (a
// /proc/PID/ns/net path for `nsenter --net=...`) and its address as VELMO_NETNS_PEER_ADDR.
// Its own mount namespace shows a sysfs of the new network and a resolv.conf naming the peer;
// DBUS_SYSTEM_BUS_ADDRESS leads nowhere, so the host's resolver service never answers about
// links it cannot see. /tmp stays shared (X and session-bus sockets there keep working).
// Whatever the command leaves running in either namespace is killed when it ends.
// Exits with the command's status; 77 (with a reason on stderr) when namespaces are out of reach
// (not root, or refused), 1 when they were granted but could not be set up.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netns/netns.h"

namespace {

constexpr int kUnavailable = 77;
constexpr const char* kLocalAddr = "192.0.2.2";
constexpr const char* kPeerAddr = "192.0.2.1";

pid_t child = -1;

// A stop request goes on to the command, which gets 10 s to end before it is killed, so the
// clean-up below always runs.
void forward(int sig) {
  if (child <= 0) return;
  ::kill(child, sig == SIGALRM ? SIGKILL : sig);
  if (sig != SIGALRM) ::alarm(10);
}

int unavailable(const std::string& why) {
  std::fprintf(stderr, "velmo-netns-run: %s\n", why.c_str());
  return kUnavailable;
}

// Namespaces were granted but could not be set up: a fault, not a reason to skip.
int broken(const std::string& why) {
  std::fprintf(stderr, "velmo-netns-run: set-up failed: %s\n", why.c_str());
  return 1;
}

// A resolv.conf seen only in this mount namespace; the file behind it is unlinked at once and
// lives on as the mount.
bool privateResolvConf() {
  struct stat st{};
  if (::stat("/etc/resolv.conf", &st) != 0) return true;  // nothing to hide
  char path[] = "/tmp/velmo-netns-resolv-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return false;
  std::string text = std::string("nameserver ") + kPeerAddr + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  ok = ok && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);
  return ok;
}

// Whatever still runs in either namespace once the command has ended was started by it
// (servers, browsers, helpers left behind by a crash): none may outlive the run.
void killLeftovers(ino_t own, ino_t peer) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    ino_t ns = velmo::testing::namespaceOf("/proc/" + std::string(e->d_name) + "/ns/net");
    if (ns != 0 && (ns == own || ns == peer)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmo::testing;
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmo-netns-run COMMAND [ARG...]\n");
    return 2;
  }
  if (::geteuid() != 0) return unavailable("network namespaces need root");
  // Single-threaded here, so the whole process moves.
  if (::unshare(CLONE_NEWNS) != 0) return unavailable(std::string("new mount namespace: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return broken(std::string("private mounts: ") + std::strerror(errno));
  }
  if (!enterNewNetwork()) return unavailable("new network namespace refused");
  // sysfs shows the links of the namespace that mounts it.
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    return broken(std::string("fresh sysfs: ") + std::strerror(errno));
  }
  if (!privateResolvConf()) return broken("private resolv.conf");

  PeerNamespace peer;
  if (!peer.ok()) return broken("peer namespace");
  if (!veth(peer, "eth0", std::string(kLocalAddr) + "/24", "peer0", std::string(kPeerAddr) + "/24") ||
      !sh(std::string("ip route add default via ") + kPeerAddr + " dev eth0 metric 100")) {
    return broken("veth cable to the peer");
  }

  ::setenv("VELMO_NETNS_PEER", peer.path().c_str(), 1);
  ::setenv("VELMO_NETNS_PEER_ADDR", kPeerAddr, 1);
  ::setenv("VELMO_NETNS_ADDR", kLocalAddr, 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmo-netns-system-bus", 1);

  struct sigaction sa{};
  sa.sa_handler = forward;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigaction(SIGALRM, &sa, nullptr);
  if (int rc = posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, environ); rc != 0) {
    std::fprintf(stderr, "velmo-netns-run: cannot start %s: %s\n", argv[1], std::strerror(rc));
    return 127;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  killLeftovers(namespaceOf("/proc/self/ns/net"), namespaceOf(peer.path()));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
