// An HTTP server answering every request with 204 (the probes' target), and SOCKS5 nodes as a
// probe meets them on the network: answering at once, answering late (the
// greeting is held back), silent (the connection is taken and never answered) or refusing (the
// port is closed). Any number of nodes share one polling thread; each connection gets a thread
// of its own. Built in a peer network namespace, everything lives there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

class Http204 {
 public:
  explicit Http204(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    url_ = "http://" + address + ":" + std::to_string(port_) + "/generate_204";
    thread_ = std::thread([this] { serve(); });
  }
  ~Http204() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Http204(const Http204&) = delete;
  Http204& operator=(const Http204&) = delete;

  int port() const { return port_; }
  const std::string& url() const { return url_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One short request per connection: its head, then the answer (a second at most).
      std::string head;
      char buf[2048];
      for (int i = 0; i < 20 && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536; ++i) {
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 50) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (head.find("\r\n\r\n") != std::string::npos) (void)!::write(c, kAnswer, sizeof kAnswer - 1);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SocksNodes {
 public:
  enum class Kind { answering, late, silent, refusing };
  struct Behaviour {
    Kind kind = Kind::answering;
    std::chrono::milliseconds delay{0};  // late: how long the greeting is held back
  };

  // One node per behaviour on `address` (IPv4), each on a port of its own.
  SocksNodes(const std::string& address, const std::vector<Behaviour>& behaviours) {
    for (const Behaviour& s : behaviours) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        ok_ = false;
        ports_.push_back(0);
        continue;
      }
      ports_.push_back(ntohs(a.sin_port));
      if (s.kind == Kind::refusing) {  // bound, never listening: connections are refused
        held_.push_back(fd);
        continue;
      }
      if (::listen(fd, 64) != 0) ok_ = false;
      listeners_.push_back({fd, s});
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SocksNodes() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& t : connections_) t.join();
    for (auto& l : listeners_) ::close(l.fd);
    for (int fd : held_) ::close(fd);
  }
  SocksNodes(const SocksNodes&) = delete;
  SocksNodes& operator=(const SocksNodes&) = delete;

  bool ok() const { return ok_; }
  int port(size_t i) const { return ports_.at(i); }
  // Connections the nodes accepted.
  int accepted() const { return accepted_.load(); }

 private:
  struct Listener {
    int fd;
    Behaviour behaviour;
  };

  bool stopping() {
    std::lock_guard l(mu_);
    return stop_;
  }

  void serve() {
    std::vector<pollfd> p;
    for (auto& l : listeners_) p.push_back({l.fd, POLLIN, 0});
    while (!stopping()) {
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        Behaviour behaviour = listeners_[i].behaviour;
        connections_.emplace_back([this, c, behaviour] {
          handle(c, behaviour);
          ::close(c);
        });
      }
    }
  }

  // Reads exactly n bytes within a few seconds; false on end, error or stop.
  bool readFull(int fd, unsigned char* buf, size_t n) {
    size_t got = 0;
    for (int i = 0; i < 100 && got < n && !stopping(); ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }

  void handle(int c, const Behaviour& behaviour) {
    if (behaviour.kind == Kind::silent) {  // holds the connection, answers nothing
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return stop_; });
      return;
    }
    if (behaviour.kind == Kind::late) {
      std::unique_lock l(mu_);
      if (cv_.wait_for(l, behaviour.delay, [this] { return stop_; })) return;
    }
    unsigned char buf[262];
    if (!readFull(c, buf, 2) || buf[0] != 5 || !readFull(c, buf + 2, buf[1])) return;
    const unsigned char noAuth[2] = {5, 0};
    if (::write(c, noAuth, 2) != 2) return;
    if (!readFull(c, buf, 4) || buf[1] != 1) return;
    sockaddr_storage dst{};
    socklen_t dlen = 0;
    if (buf[3] == 1) {
      auto* a = reinterpret_cast<sockaddr_in*>(&dst);
      a->sin_family = AF_INET;
      if (!readFull(c, buf, 6)) return;
      std::memcpy(&a->sin_addr, buf, 4);
      std::memcpy(&a->sin_port, buf + 4, 2);
      dlen = sizeof *a;
    } else if (buf[3] == 4) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&dst);
      a->sin6_family = AF_INET6;
      if (!readFull(c, buf, 18)) return;
      std::memcpy(&a->sin6_addr, buf, 16);
      std::memcpy(&a->sin6_port, buf + 16, 2);
      dlen = sizeof *a;
    } else {
      return;  // names are not needed: the probes here go to addresses
    }
    int up = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&dst), dlen) == 0;
    unsigned char reply[10] = {5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    if (::write(c, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) && connected) relay(c, up);
    if (up >= 0) ::close(up);
  }

  void relay(int a, int b) {
    char buf[16384];
    while (!stopping()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  bool ok_ = true;
  std::vector<int> ports_;
  std::vector<Listener> listeners_;
  std::vector<int> held_;
  std::list<std::thread> connections_;  // only the polling thread adds
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmo::testing
