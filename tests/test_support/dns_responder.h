// A tiny authoritative DNS server for tests: A and AAAA answers from a table, on UDP and TCP
// port 53 of one address. With truncate set, UDP answers carry only the TC bit, so a client
// has to ask again over TCP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// Runs one background thread that polls both sockets and passes every query to the same function,
// which turns the raw request bytes into a reply; only the TCP side strips and adds a length
// prefix. The test thread fills the record table under a mutex that the reply code takes too, so
// names can be added while the server runs, and the switch and counters are atomics for the same
// reason. A test should check ok() first, because the thread starts whether or not binding worked.
class DnsResponder {
 public:
  // `address` is an IPv4 loopback address such as "127.0.13.53".
  explicit DnsResponder(const std::string& address, int port = 53) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 16) == 0;
    // Started last, when the sockets and all members it uses are set up.
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    // The thread sees the flag after its current wait; the sockets are closed only after the join,
    // so it never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return ok_; }
  void add(const std::string& name, const std::string& ip) {
    std::lock_guard l(mu_);
    // Addresses add up under a name, and IPv4 and IPv6 may be mixed: the query type picks among
    // them.
    records_[name].push_back(ip);
  }
  std::atomic<bool> truncate{false};
  std::atomic<int> udpQueries{0};
  std::atomic<int> tcpQueries{0};

 private:
  std::string answer(const std::string& q, bool overUdp) {
    if (q.size() < 12) return {};
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      // Labels are length-prefixed: for "a.b" the bytes 1 a 1 b 0 start at 12, the loop stops at
      // 16, and the question is the 9 bytes from 12 to 20, type and class included.
      size_t len = static_cast<unsigned char>(q[pos]);
      if (!name.empty()) name += '.';
      name += q.substr(pos + 1, len);
      pos += len + 1;
    }
    pos += 1;
    // Also catches a label whose length runs past the end of the query.
    if (pos + 4 > q.size()) return {};
    const int qtype = (static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]);
    const std::string question = q.substr(12, pos + 4 - 12);
    std::vector<std::string> rdata;
    {
      std::lock_guard l(mu_);
      for (const std::string& ip : records_[name]) {
        unsigned char buf[16];
        // Parsing doubles as the filter: IPv6 text fails as AF_INET and the reverse, so each type
        // gets only its own addresses. An unknown name or another type leaves the list empty,
        // which goes out as a success with no answers.
        if (qtype == 1 && ::inet_pton(AF_INET, ip.c_str(), buf) == 1) rdata.emplace_back(reinterpret_cast<char*>(buf), 4);
        if (qtype == 28 && ::inet_pton(AF_INET6, ip.c_str(), buf) == 1) rdata.emplace_back(reinterpret_cast<char*>(buf), 16);
      }
    }
    const bool cut = overUdp && truncate;
    std::string r = q.substr(0, 2);
    // A truncated reply to a query with RD set gets 0x84 | 0x02 | 0x01 = 0x87.
    r += static_cast<char>(0x84 | (cut ? 0x02 : 0) | (q[2] & 0x01));  // response, authoritative, RD copied
    r += '\0';
    r += std::string("\0\1", 2);
    const size_t count = cut ? 0 : rdata.size();
    r += static_cast<char>(count >> 8);
    r += static_cast<char>(count & 0xff);
    r += std::string(4, '\0');
    r += question;
    for (size_t i = 0; i < count; ++i) {
      // A compression pointer to offset 12, where the question's name starts, so the name is not
      // repeated.
      r += std::string("\xc0\x0c", 2);
      r += static_cast<char>(qtype >> 8);
      r += static_cast<char>(qtype & 0xff);
      // Class IN and a TTL of 0x3c = 60 seconds; the explicit length keeps the zero bytes.
      r += std::string("\0\1\0\0\0\x3c", 6);
      r += static_cast<char>(rdata[i].size() >> 8);
      r += static_cast<char>(rdata[i].size() & 0xff);
      r += rdata[i];
    }
    return r;
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[1500];
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) {
          ++udpQueries;
          std::string r = answer(std::string(buf, static_cast<size_t>(n)), true);
          ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {  // one connection at a time: the clients here ask a query or two and wait
          std::string in;
          char buf[1024];
          pollfd cp{c, POLLIN, 0};
          // A client silent for 300 ms is dropped, since UDP queries wait while this loop runs.
          while (!stop_ && ::poll(&cp, 1, 300) > 0) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            while (in.size() >= 2) {
              size_t len = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
              // The rest of this query has not arrived yet; keep the bytes and read on.
              if (in.size() < len + 2) break;
              ++tcpQueries;
              std::string r = answer(in.substr(2, len), false);
              // Length prefix, high byte first: 300 bytes give 1 and 44.
              std::string framed = {static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xff)};
              framed += r;
              (void)!::write(c, framed.data(), framed.size());
              in.erase(0, len + 2);
            }
          }
          ::close(c);
        }
      }
    }
  }

  int udp_ = -1;
  int tcp_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> records_;
};

}  // namespace velmo::testing
