/*
 * Decides by a file lock which process is the main instance, and carries later launches to it over
 * a Unix socket. A claim either gets the lock and binds the socket, or connects, sends one JSON
 * object, closes its writing side and waits for the acknowledgement. The main instance's thread
 * polls the socket and a stop pipe and serves one connection at a time. The socket's file is
 * replaced or removed only under the lock, so the lock alone tells who is main.
 */
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "build_settings.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "startup/single_instance.h"

namespace velmo {

namespace {

using namespace std::chrono_literals;

// How long a later launch keeps trying while the lock holder is still setting up its socket.
constexpr auto kClaimPatience = 10s;
// Bounds each wait for readiness, not a whole transfer: every pass in readAll and writeAll starts
// a new 5 s.
constexpr int kIoTimeoutMs = 5000;
constexpr size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok\n";

std::string lockPath(const std::string& dir) {
  return joinPath(dir, std::string(build::kAppId) + ".lock");
}
std::string socketPath(const std::string& dir) {
  return joinPath(dir, std::string(build::kAppId) + ".sock");
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (path.size() >= sizeof addr.sun_path) return makeError("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits for `fd` to become ready for `events`; false on timeout or error.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // Also true when poll reports only an error or hang-up; the send or recv that follows then
    // meets it.
    return r > 0;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, kIoTimeoutMs)) return false;
    // Without MSG_NOSIGNAL, a peer that has closed would end this process with SIGPIPE instead of
    // an error here.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; nullopt on timeout, error or an oversized message.
std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    // Messages carry no length, so the end of the stream is the end of the message.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

std::string workingFolder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Sends one hand-over and waits for the acknowledgement.
bool sendHandover(const std::string& path, const std::string& message) {
  Result<sockaddr_un> addr = socketAddress(path);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The shutdown lets the other side's readAll finish; the reading half stays open for the
  // acknowledgement.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0 &&
            writeAll(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    std::optional<std::string> reply = readAll(fd);
    ok = reply && *reply == kAck;
  }
  ::close(fd);
  return ok;
}

Result<int> listenOn(const std::string& path) {
  Result<sockaddr_un> addr = socketAddress(path);
  if (!addr) return makeError(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError(errnoText("socket", path));
  // A socket left by a crashed instance; we hold the lock, so nobody else is using it.
  ::unlink(path.c_str());
  // Until listen succeeds connections are refused, so nobody connects before the mode is 0600.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    // Taken before close, which may overwrite errno.
    std::string err = errnoText("listen", path);
    ::close(fd);
    return makeError(err);
  }
  return fd;
}

// Refuses only text that is not a JSON object. A missing folder becomes empty and arguments that
// are not strings are skipped: ["a", 1, "b"] gives a and b.
std::optional<Handover> decodeHandover(std::string_view text) {
  std::optional<Json> j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  Handover h;
  h.workingDir = jsonString(*j, "cwd").value_or("");
  auto args = j->find("args");
  if (args != j->end() && args->is_array()) {
    for (const Json& a : *args) {
      if (a.is_string()) h.args.push_back(a.get<std::string>());
    }
  }
  return h;
}

}  // namespace

Result<std::string> instanceDir(bool create) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime);
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  // The user's id in the name keeps users who share the temporary folder apart.
  std::string dir = joinPath(base, std::string(build::kAppId) + "-" + std::to_string(::geteuid()));
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return makeError(errnoText("mkdir", dir));
  }
  // The temporary folder is shared: the folder must be a real directory of ours, closed to
  // others, or someone else could answer in our place.
  struct stat st{};
  // lstat does not follow a symbolic link, so a link is refused as not a directory.
  if (::lstat(dir.c_str(), &st) != 0) return makeError(errnoText("stat", dir));
  if (!S_ISDIR(st.st_mode)) return makeError(dir + ": not a directory");
  if (st.st_uid != ::geteuid()) return makeError(dir + ": owned by another user");
  // Any group or other bit refuses the folder: 0700 & 077 is 0, while 0750 & 077 leaves 050.
  if ((st.st_mode & 077) != 0) return makeError(dir + ": open to other users");
  return dir;
}

Result<InstanceClaim> claimSingleInstance(const std::vector<std::string>& args) {
  Result<std::string> dir = instanceDir();
  if (!dir) return makeError(dir.error());
  const std::string lock = lockPath(*dir);
  const std::string sock = socketPath(*dir);
  // Checked ahead so that a path that is too long fails at once with its reason, not as a
  // hand-over retried until the deadline.
  if (Result<sockaddr_un> addr = socketAddress(sock); !addr) return makeError(addr.error());

  Json message = Json::object();
  message["args"] = args;
  message["cwd"] = workingFolder();
  const std::string text = dumpJson(message);

  const auto deadline = std::chrono::steady_clock::now() + kClaimPatience;
  for (;;) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return makeError(errnoText("open", lock));
    // The kernel drops the lock when its holder ends, even by a crash, so a lock file left on disk
    // blocks nobody.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      Result<int> listenFd = listenOn(sock);
      if (!listenFd) {
        ::close(fd);
        return makeError(listenFd.error());
      }
      InstanceClaim claim;
      // From here the object owns both descriptors; closing the lock's gives up the claim.
      claim.primary.reset(new SingleInstance(fd, *listenFd, sock));
      return claim;
    }
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return makeError(errnoText("flock", lock));
    }
    // The holder may still be binding its socket, or a mainInstanceRunning probe holds the lock
    // for an instant: retry both sides until the deadline.
    if (sendHandover(sock, text)) {
      InstanceClaim claim;
      claim.handedOver = true;
      return claim;
    }
    // Looked at only after a failed attempt, so at least one hand-over is tried.
    if (std::chrono::steady_clock::now() > deadline) {
      return makeError("the running instance does not answer on " + sock);
    }
    ::usleep(100 * 1000);
  }
}

// Tries a shared lock, which the main instance's exclusive one blocks but another probe's does
// not. The file is opened without O_CREAT, so a missing one means no instance and the probe leaves
// nothing behind.
bool mainInstanceRunning() {
  Result<std::string> dir = instanceDir(false);
  if (!dir) return false;
  int fd = ::open(lockPath(*dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool running = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    running = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return running;
}

SingleInstance::SingleInstance(int lockFd, int listenFd, std::string socketPath)
    : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    // The byte wakes serve from its endless poll. The thread must be joined before the descriptors
    // it polls are closed.
    char stop = 1;
    (void)!::write(stopPipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(listenFd_);
  // Removed while the lock is still ours, so a new instance never loses its fresh socket.
  ::unlink(socketPath_.c_str());
  ::close(lockFd_);
}

void SingleInstance::listen(std::function<void(const Handover&)> onHandover) {
  if (thread_.joinable()) return;
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    logLine(errnoText("pipe", "single-instance"));
    return;
  }
  // Set before the thread starts, so serve reads it without a lock.
  onHandover_ = std::move(onHandover);
  thread_ = std::thread([this] {
    nameThisThread("single-inst");
    serve();
  });
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      logLine(errnoText("poll", socketPath_));
      return;
    }
    // Looked at before the socket, so a stop wins over launches still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::optional<std::string> text = readAll(conn);
    std::optional<Handover> handover = text ? decodeHandover(*text) : std::nullopt;
    // Acknowledged before the handler runs, so the launch can end without waiting for it. A
    // message that cannot be read or decoded gets no acknowledgement, and its sender tries again
    // until its deadline.
    if (handover) writeAll(conn, kAck);
    ::close(conn);
    if (handover && onHandover_) onHandover_(*handover);
  }
}

}  // namespace velmo
