// Loopback TCP listeners that behave like servers a probe meets: answering, refusing (a closed
// port), slow (a full accept queue drained after a while, so only the retransmitted SYN gets
// through) and black-holed (a full accept queue never drained: SYNs are dropped).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

class TcpListener {
 public:
  enum class Kind { answering, refusing, slow, blackholed };

  // `host` is "127.0.0.1" or "::1". A slow listener drains its queue after `drainAfter`.
  explicit TcpListener(Kind kind, const std::string& host = "127.0.0.1",
                       std::chrono::milliseconds drainAfter = std::chrono::milliseconds(500))
      : kind_(kind) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close();
      return;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (kind == Kind::refusing) {  // the port stays closed: connections are refused
      close();
      return;
    }
    bool queueOfOne = kind == Kind::slow || kind == Kind::blackholed;
    if (::listen(fd_, queueOfOne ? 0 : 64) != 0) {
      close();
      return;
    }
    if (queueOfOne) {
      // With a backlog of 0 one finished handshake fills the queue; later SYNs are dropped.
      filler_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&bound), blen);
    }
    if (kind != Kind::blackholed) {
      thread_ = std::thread([this, drainAfter] {
        if (kind_ == Kind::slow) {
          auto until = std::chrono::steady_clock::now() + drainAfter;
          while (!stop_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        while (!stop_) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          ::close(c);
        }
      });
    }
  }
  ~TcpListener() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close();
    if (filler_ >= 0) ::close(filler_);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Kind kind_;
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A socket listening on 127.0.0.1 at a free port that nothing serves: whoever holds it accepts and
// answers (or stays silent) as a test needs. -1 when none can be made; `port` is set otherwise.
inline int listenOnLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace velmo::testing
