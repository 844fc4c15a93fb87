// TCP connections over the physical adapter: every candidate address tried in turn, IPv4 first,
// each socket bound to the adapter and its source address before it connects.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "latency/direct_network.h"
#include "latency/socket_address.h"

namespace velmo {

namespace {

// This is the longest single wait in poll, so a context that ends during a connect is noticed
// within about 100 ms.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// One attempt; the socket is returned connected and blocking again.
Result<int> connectOnce(const directNetwork& net, const IpAddress& remote, int port, const IpAddress& local,
                        const ContextPtr& ctx, std::optional<Context::Clock::time_point> deadline) {
  const bool v6 = !remote.isV4();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return makeError(std::string("socket: ") + std::strerror(errno));
  // Every failure after the socket exists leaves through this lambda, which closes the descriptor.
  // The message is already built when close runs, so close cannot disturb the errno it reports.
  auto fail = [fd](std::string text) -> Result<int> {
    ::close(fd);
    return makeError(std::move(text));
  };
  if (Status s = net.control(v6 ? "tcp6" : "tcp4", fd); !s) return fail(s.error());
  // Source port 0 lets the kernel choose a free one; only the address is fixed.
  sockaddr_storage src = socketAddress(local, 0, net.IPv6Index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), socketAddressLength(local)) != 0) {
    return fail("bind " + local.toString() + ": " + std::strerror(errno));
  }
  sockaddr_storage dst = socketAddress(remote, port, net.IPv6Index);
  const std::string where = hostPort(remote, port);
  // On a non-blocking socket EINPROGRESS is the normal answer, and the outcome is collected below.
  // An immediate success takes the same path, because poll then reports the socket writable at
  // once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), socketAddressLength(remote)) != 0 && errno != EINPROGRESS) {
    return fail("dial tcp " + where + ": " + std::strerror(errno));
  }
  for (;;) {
    if (ctx && ctx->done()) return fail("dial tcp " + where + ": " + (ctx->cancelled() ? "operation was canceled" : "i/o timeout"));
    auto now = Context::Clock::now();
    if (deadline && now >= *deadline) return fail("dial tcp " + where + ": i/o timeout");
    auto slice = kPollSlice;
    // Rounding up matters near the end: 0.4 ms left becomes 1 ms, where truncation would give 0
    // and make the loop spin. With 250 ms left the slice stays at 100 ms.
    if (deadline) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (rc < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    // Writable only means that the attempt has ended; a refused connection wakes poll too, and
    // SO_ERROR tells the two apart. A timeout or EINTR goes round the loop again and rechecks the
    // context and deadline.
    if (rc > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail("dial tcp " + where + ": " + std::strerror(err));
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
  }
}

}  // namespace

Result<int> directNetwork::dialTCP(const ContextPtr& ctx, const std::string& host, int port) const {
  std::vector<IpAddress> candidates;
  if (auto literal = IpAddress::parse(host)) {
    candidates.push_back(*literal);
  } else {
    auto resolved = resolve(ctx, host);
    if (!resolved) return makeError(resolved.error());
    candidates = std::move(*resolved);
  }
  // Stability keeps the resolver's order within each family: v6a, v4a, v6b, v4b becomes v4a, v4b,
  // v6a, v6b.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const IpAddress& a, const IpAddress& b) { return a.isV4() && !b.isV4(); });
  std::optional<std::string> lastError;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const IpAddress& remote = candidates[i];
    const std::optional<IpAddress>& local = remote.isV4() ? IPv4 : IPv6;
    // A family without a source address on the adapter is skipped and leaves lastError unset, so
    // the closing message appears only when no address could be attempted.
    if (!local) continue;
    std::optional<Context::Clock::time_point> deadline;
    if (ctx && ctx->deadline()) {
      // With 8 s left and three addresses, the first gets 4 s, the second 2 s if the first used
      // its share up, and the last whatever remains.
      deadline = *ctx->deadline();
      // Not the last one: half of what is left, so the next address still gets its turn.
      if (i + 1 < candidates.size()) deadline = Context::Clock::now() + ctx->remaining() / 2;
    }
    auto fd = connectOnce(*this, remote, port, *local, ctx, deadline);
    if (fd) return fd;
    lastError = fd.error();
    // Once the context is over, another attempt could only fail and would replace the more telling
    // error.
    if (ctx && ctx->done()) break;
  }
  if (lastError) return makeError(*lastError);
  return makeError("no address on the physical network");
}

}  // namespace velmo
