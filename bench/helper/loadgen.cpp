// Load generator and sink for bench/helper/run.sh.
//   loadgen sink PORTFILE           serve: "B"+8-byte size -> that many bytes; "P" -> "pong";
//                                   "GET ..." -> HTTP 204 (connectivity check)
//   loadgen bulk MODE PROXYPORT SINKPORT MIB     download MIB through the proxy; prints seconds and
//                                   this receiver's own CPU seconds
//   loadgen setup MODE PROXYPORT SINKPORT COUNT  COUNT short exchanges; prints p50 p99 in us
//   loadgen setup-pair MODE PORT MODE PORT SINKPORT COUNT  the same through two proxies in turns,
//                                   connection by connection; prints p50 p99 of each
// MODE is direct, socks5 or http (CONNECT).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readExact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A connection to 127.0.0.1:sink through the proxy.
int open(const std::string& mode, int proxyPort, int sinkPort) {
  if (mode == "direct") return connectLoopback(sinkPort);
  int fd = connectLoopback(proxyPort);
  if (fd < 0) return -1;
  if (mode == "socks5") {
    // One step at a time: some servers drop bytes sent ahead of their greeting reply.
    char greet[3] = {5, 1, 0};
    char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(sinkPort >> 8), static_cast<char>(sinkPort & 0xff)};
    char resp[10];
    if (!sendAll(fd, greet, sizeof greet) || !readExact(fd, resp, 2) || resp[1] != 0 || !sendAll(fd, req, sizeof req) ||
        !readExact(fd, resp, 10) || resp[1] != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(sinkPort) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(sinkPort) + "\r\n\r\n";
  if (!sendAll(fd, req.data(), req.size())) return -1;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) {
      ::close(fd);
      return -1;
    }
    head.push_back(c);
  }
  if (head.compare(9, 3, "200") != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void serve(int fd) {
  char first;
  if (!readExact(fd, &first, 1)) {
    ::close(fd);
    return;
  }
  if (first == 'B') {
    uint64_t n = 0;
    char sz[8];
    if (readExact(fd, sz, 8)) {
      for (char b : sz) n = (n << 8) | static_cast<unsigned char>(b);
      std::vector<char> buf(256 * 1024, 'x');
      while (n > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        if (!sendAll(fd, buf.data(), k)) break;
        n -= k;
      }
    }
  } else if (first == 'P') {
    sendAll(fd, "pong", 4);
  } else {
    char buf[4096];
    std::string req(1, first);
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      req.append(buf, static_cast<size_t>(r));
    }
    const char* resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    sendAll(fd, resp, std::strlen(resp));
  }
  ::shutdown(fd, SHUT_WR);
  char drain[1024];
  while (::read(fd, drain, sizeof drain) > 0) {
  }
  ::close(fd);
}

int sink(const char* portFile) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) return 1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  FILE* f = std::fopen(portFile, "w");
  std::fprintf(f, "%d\n", ntohs(a.sin_port));
  std::fclose(f);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) std::thread(serve, c).detach();
  }
}

int bulk(const std::string& mode, int proxyPort, int sinkPort, uint64_t mib) {
  auto start = std::chrono::steady_clock::now();
  int fd = open(mode, proxyPort, sinkPort);
  if (fd < 0) return 1;
  uint64_t n = mib << 20;
  char req[9] = {'B'};
  for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<char>(n >> (56 - 8 * i));
  if (!sendAll(fd, req, 9)) return 1;
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  ::close(fd);
  if (got != n) return 1;
  // The receiver's share of what a transfer costs, in microseconds rather than the clock ticks
  // /proc offers for a process that is gone.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%.6f %.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu);
  return 0;
}

// One short exchange: connect, proxy handshake, one byte out, a 4-byte answer. Microseconds, or
// a negative number when it failed.
double oneSetup(const std::string& mode, int proxyPort, int sinkPort) {
  auto start = std::chrono::steady_clock::now();
  int fd = open(mode, proxyPort, sinkPort);
  if (fd < 0) return -1;
  char pong[4];
  bool ok = sendAll(fd, "P", 1) && readExact(fd, pong, 4);
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return ok ? us : -1;
}

void printPercentiles(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  std::printf("%.0f %.0f", us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
}

int setup(const std::string& mode, int proxyPort, int sinkPort, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    double t = oneSetup(mode, proxyPort, sinkPort);
    if (t < 0) return 1;
    us.push_back(t);
  }
  printPercentiles(us);
  std::printf("\n");
  return 0;
}

// Two proxies taken in turns, connection by connection (who goes first alternates), so a change
// in the machine's load falls on both alike; prints "p50 p99" of the first, then of the second.
int setupPair(const std::string& modeA, int portA, const std::string& modeB, int portB, int sinkPort, int count) {
  std::vector<double> a, b;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < 2; ++k) {
      bool first = (k == 0) == (i % 2 == 0);
      double t = first ? oneSetup(modeA, portA, sinkPort) : oneSetup(modeB, portB, sinkPort);
      if (t < 0) return 1;
      (first ? a : b).push_back(t);
    }
  }
  printPercentiles(a);
  std::printf(" ");
  printPercentiles(b);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "sink" && argc == 3) return sink(argv[2]);
  if (cmd == "bulk" && argc == 6) return bulk(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
  if (cmd == "setup" && argc == 6) return setup(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (cmd == "setup-pair" && argc == 8)
    return setupPair(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
  std::fprintf(stderr,
               "usage: loadgen sink PORTFILE | bulk MODE PROXYPORT SINKPORT MIB | setup MODE PROXYPORT SINKPORT COUNT"
               " | setup-pair MODE PROXYPORT MODE PROXYPORT SINKPORT COUNT\n");
  return 2;
}
