// The network most namespace cases run in: eth0 (192.0.2.2/24) cabled to a peer namespace
// (192.0.2.1, the default gateway), far addresses 198.51.100.x on the peer's lo, and, when asked,
// a VPN-style tun "wg0" taking every address with two /1 routes, so only a dial bound to eth0
// reaches the peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/json.h"
#include "common/process.h"
#include "netns/netns.h"

namespace velmo::testing {

// Packets the kernel tried to send through a link (sent, dropped and failed alike).
inline long long txAttempts(const std::string& link) {
  FILE* p = ::popen(("ip -j -s link show " + link).c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  auto j = parseJson(out);
  if (!j || !j->is_array() || j->empty()) return -1;
  const Json& tx = (*j)[0]["stats64"]["tx"];
  return tx.value("packets", 0LL) + tx.value("dropped", 0LL) + tx.value("errors", 0LL) +
         tx.value("carrier_errors", 0LL);
}

// The program forks every child on one thread, which stays in the network namespace it was
// created in. A case that starts programs through it in a namespace of its own therefore needs a
// test process of its own, as ctest gives each case; this tells whether a child started now lands
// in the caller's network namespace.
inline bool childrenStartHere() {
  SpawnOptions o;
  o.argv = {"/usr/bin/readlink", "/proc/self/ns/net"};
  o.pipeStdout = true;
  auto p = startProcess(o);
  if (!p) return false;
  int fd = (*p)->takeStdout();
  std::string theirs;
  char buf[128];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<size_t>(n));
  ::close(fd);
  (*p)->wait();
  char mine[128] = "";
  ssize_t n = ::readlink("/proc/thread-self/ns/net", mine, sizeof mine - 1);
  return n > 0 && theirs == std::string(mine, static_cast<size_t>(n)) + "\n";
}

class CabledNetwork {
 public:
  // `farAddresses`: the 198.51.100.x addresses the peer holds on its lo.
  CabledNetwork(bool vpn, std::initializer_list<const char*> farAddresses) {
    if (!entered_ || !peer.ok()) return;
    if (!veth(peer, "eth0", "192.0.2.2/24", "peer0", "192.0.2.1/24")) return;
    if (!sh("ip route add default via 192.0.2.1 dev eth0 metric 100")) return;
    for (const char* a : farAddresses) {
      if (!peer.run(std::string("ip addr add ") + a + "/32 dev lo")) return;
    }
    if (vpn && !(sh("ip tuntap add dev wg0 mode tun && ip addr add 10.9.0.2/24 dev wg0 && ip link set wg0 up") &&
                 sh("ip route add 0.0.0.0/1 dev wg0 && ip route add 128.0.0.0/1 dev wg0"))) {
      return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }

 private:
  bool entered_ = enterNewNetwork();  // before the peer: the cable starts from the new namespace

 public:
  PeerNamespace peer;

 private:
  bool ok_ = false;
};

// A listener on a chosen IPv4 address and port that accepts connections and keeps them.
struct Acceptor {
  int fd = -1;
  Acceptor(const char* address, int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Acceptor() {
    if (fd >= 0) ::close(fd);
  }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
};

// The far end's IPv4 address of a connected socket.
inline std::string peerOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char buf[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace velmo::testing
