// The physical network's DNS stub: c-ares asking the adapter's own servers, every socket bound to
// the adapter and its source address (TCP after a truncated answer, the same way).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ares.h>

#include "latency/direct_network.h"
#include "latency/socket_address.h"

namespace velmo {

namespace {

// Wait for a server's answer on the first try, in milliseconds.
constexpr int kQueryTimeoutMs = 1500;
constexpr int kTries = 2;
// Longest wait in one poll, and so roughly the delay before an ended context is noticed.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// Handed to the socket callbacks as their user pointer. lastError keeps the precise reason of a
// failure, which c-ares can only pass on as a general status.
struct Transport {
  const directNetwork* net;
  std::string lastError;
};

// Opens a socket that can leave only by the adapter: it is bound to the device first, then to the
// adapter's source address. Each failure closes the descriptor and leaves its reason in lastError.
ares_socket_t openSocket(int af, int type, int proto, void* user) {
  auto* t = static_cast<Transport*>(user);
  const bool v6 = af == AF_INET6;
  const std::optional<IpAddress>& local = v6 ? t->net->IPv6 : t->net->IPv4;
  if (!local) {
    t->lastError = "no source address for the DNS server";
    return ARES_SOCKET_BAD;
  }
  // c-ares reads until EAGAIN: its sockets must not block.
  int fd = ::socket(af, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0) {
    t->lastError = std::string("socket: ") + std::strerror(errno);
    return ARES_SOCKET_BAD;
  }
  // On Linux the type may carry flags such as SOCK_NONBLOCK above its low four bits, so these are
  // masked off before comparing.
  const bool stream = (type & 0xf) == SOCK_STREAM;
  std::string network = std::string(stream ? "tcp" : "udp") + (v6 ? "6" : "4");
  if (Status s = t->net->control(network, fd); !s) {
    t->lastError = s.error();
    ::close(fd);
    return ARES_SOCKET_BAD;
  }
  // Port 0 lets the system choose a free source port.
  sockaddr_storage src = socketAddress(*local, 0, t->net->IPv6Index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), socketAddressLength(*local)) != 0) {
    t->lastError = "bind " + local->toString() + ": " + std::strerror(errno);
    ::close(fd);
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }

int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* user) {
  auto* t = static_cast<Transport*>(user);
  // The caller's address is const, and a zone may have to be filled in, so the connect uses a
  // copy.
  sockaddr_storage copy{};
  std::memcpy(&copy, addr, std::min<size_t>(len, sizeof copy));
  if (copy.ss_family == AF_INET6) {
    // A link-local server is reached through the adapter: its zone is the adapter.
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&copy);
    if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) && a6->sin6_scope_id == 0) a6->sin6_scope_id = t->net->IPv6Index;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&copy), len);
  // EINPROGRESS is the normal result for a non-blocking TCP connect and not a failure.
  if (rc != 0 && errno != EINPROGRESS) t->lastError = std::string("connect: ") + std::strerror(errno);
  return rc;
}

ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* fromLen,
                     void*) {
  return ::recvfrom(fd, buf, len, flags, from, fromLen);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int count, void*) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(count);
  // Without MSG_NOSIGNAL, a TCP server that has closed the connection could raise SIGPIPE and end
  // the program.
  return ::sendmsg(fd, &m, MSG_NOSIGNAL);
}

const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receive, sendVector};

// Filled by onAnswer; done is what ends the loop in resolve, whether the lookup succeeded or not.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IpAddress> addresses;
};

// Completion callback of the lookup. The result list belongs to the callback, so the addresses are
// copied out before it is freed.
void onAnswer(void* arg, int status, int, ares_addrinfo* info) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (info) {
    for (ares_addrinfo_node* n = info->nodes; n; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        a->addresses.push_back(IpAddress::v4(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)));
      } else if (n->ai_family == AF_INET6) {
        a->addresses.push_back(IpAddress::v6(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr)));
      }
    }
    ares_freeaddrinfo(info);
  }
}

}  // namespace

// Looks up both address families through a channel made for this one call and drives it with poll
// until onAnswer reports or the context ends. Concurrent lookups therefore share nothing but the
// library's one-time setup.
Result<std::vector<IpAddress>> directNetwork::resolve(const ContextPtr& ctx, const std::string& host) const {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  std::vector<IpAddress> servers = DNS;
  // IPv4 servers go first, each family keeping its own order: v6a, v4a, v6b, v4b becomes v4a, v4b,
  // v6a, v6b.
  std::stable_sort(servers.begin(), servers.end(),
                   [](const IpAddress& a, const IpAddress& b) { return a.isV4() && !b.isV4(); });
  std::vector<ares_addr_port_node> nodes;
  for (const IpAddress& s : servers) {
    if (!(s.isV4() ? IPv4 : IPv6)) continue;  // no source address of that family
    ares_addr_port_node n{};
    n.family = s.family;
    std::memcpy(s.isV4() ? static_cast<void*>(&n.addr.addr4) : static_cast<void*>(&n.addr.addr6), s.bytes.data(),
                s.isV4() ? 4 : 16);
    n.udp_port = 53;
    n.tcp_port = 53;
    nodes.push_back(n);
  }
  if (nodes.empty()) return makeError("physical network has no DNS server");
  // Linked only now that the vector is complete; a push_back could move the elements and leave the
  // pointers dangling.
  for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];

  ares_options opts{};
  opts.timeout = kQueryTimeoutMs;
  opts.tries = kTries;
  // The name is asked exactly as given, without the system's search domains.
  opts.flags = ARES_FLAG_NOSEARCH;
  char lookups[] = "b";  // DNS only, never the hosts file
  opts.lookups = lookups;
  ares_channel channel = nullptr;
  // c-ares reads only the option fields whose bits are set in this mask.
  int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) return makeError(std::string("dns: ") + ares_strerror(rc));
  Transport transport{this, {}};
  // Must come before the query, which opens sockets. The channel keeps a pointer to transport, so
  // transport has to live until the channel is destroyed.
  ares_set_socket_functions(channel, &kSocketFunctions, &transport);
  // Replaces the servers the channel took from the system configuration.
  rc = ares_set_servers_ports(channel, nodes.data());
  if (rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return makeError(std::string("dns: ") + ares_strerror(rc));
  }

  Answer answer;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // c-ares would sort by probing each address with unbound sockets of its own.
  hints.ai_flags = ARES_AI_NOSORT;
  // The callback may run before this returns, for instance when host is a literal address; the
  // loop is then skipped.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onAnswer, &answer);
  while (!answer.done) {
    if (ctx && ctx->done()) {
      ares_cancel(channel);  // calls onAnswer with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    timeval tv{};
    timeval max{0, static_cast<suseconds_t>(std::chrono::microseconds(kPollSlice).count())};
    // Gives the shorter of the slice and the next query timeout: with 1500 ms to go the wait is
    // 100 ms, with 30 ms to go it is 30.
    timeval* wait = ares_timeout(channel, &max, &tv);
    // Less than a millisecond rounds down to 0; the minimum of 1 in the poll keeps the loop from
    // spinning.
    int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    ::poll(fds.data(), fds.size(), std::max(ms, 1));
    bool any = false;
    for (const pollfd& p : fds) {
      if (p.revents) {
        any = true;
        // An error or hang-up is passed as both readable and writable, so that c-ares meets it on
        // its next read or write.
        ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                        (p.revents & (POLLOUT | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD);
      }
    }
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
  }
  // Closes the remaining sockets through closeSocket.
  ares_destroy(channel);
  // Addresses that arrived before the context ended are still returned below.
  if (ctx && ctx->done() && answer.addresses.empty()) {
    return makeError("lookup " + host + ": " + (ctx->cancelled() ? "operation was canceled" : "i/o timeout"));
  }
  if (answer.status != ARES_SUCCESS || answer.addresses.empty()) {
    std::string why = ares_strerror(answer.status);
    // A failed socket callback surfaces as a refused connection, so the recorded reason says more.
    if (answer.status == ARES_ECONNREFUSED && !transport.lastError.empty()) why = transport.lastError;
    return makeError("lookup " + host + ": " + why);
  }
  return std::move(answer.addresses);
}

}  // namespace velmo
