#include "modes/race.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velmo {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) ::freeaddrinfo(a);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

AddrList lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &out) != 0) return nullptr;
  return AddrList(out);
}

// A name lookup cannot be interrupted, so a slow one runs on a thread of its own that owns its
// result; the caller stops waiting at the deadline.
AddrList resolve(const std::string& host, const std::string& port, SteadyClock::time_point until) {
  if (AddrList numeric = lookup(host, port, AI_NUMERICHOST)) return numeric;
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    AddrList result;
  };
  auto l = std::make_shared<Lookup>();
  std::thread([l, host, port] {
    AddrList r = lookup(host, port, 0);
    std::lock_guard lock(l->mu);
    l->result = std::move(r);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  std::unique_lock lock(l->mu);
  if (!l->cv.wait_until(lock, until, [&] { return l->done; })) return nullptr;
  return std::move(l->result);
}

bool connectOne(const addrinfo& a, SteadyClock::time_point until) {
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int racePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

bool tcpOK(const std::string& host, int port, std::chrono::milliseconds limit) {
  if (port <= 0 || port > 65535 || host.empty()) return false;
  auto until = SteadyClock::now() + limit;
  AddrList addrs = resolve(host, std::to_string(port), until);
  for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
    if (SteadyClock::now() >= until) break;
    if (connectOne(*a, until)) return true;
  }
  return false;
}

std::string race(const std::vector<RaceTarget>& targets, std::chrono::milliseconds limit) {
  if (targets.empty()) return "";
  // Shared with the attempts, which may outlive this call.
  struct State {
    std::mutex mu;
    std::condition_variable won;
    std::optional<std::string> label;
  };
  auto state = std::make_shared<State>();
  for (const RaceTarget& t : targets) {
    std::thread([state, t] {
      int port = racePort(t.port);
      if (port <= 0 || !tcpOK(t.host, port, kRaceAttemptLimit)) return;
      std::lock_guard lock(state->mu);
      if (state->label) return;
      state->label = t.label;
      state->won.notify_all();
    }).detach();
  }
  std::unique_lock lock(state->mu);
  state->won.wait_for(lock, limit, [&] { return state->label.has_value(); });
  return state->label.value_or("");
}

HostPort uriHostPort(std::string_view uri) {
  std::string_view rest = uri;
  if (size_t s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  if (size_t cut = rest.find_first_of("/?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

  // host:port with the host possibly in brackets; anything else is a host without a port.
  HostPort whole{std::string(rest), 0};
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return whole;
  std::string_view host;
  size_t hostStart = 0;
  size_t hostEnd = 0;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return whole;
    host = rest.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = rest.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return whole;
  }
  if (rest.find('[', hostStart) != std::string_view::npos ||
      rest.find(']', hostEnd) != std::string_view::npos) {
    return whole;
  }
  std::string_view port = rest.substr(colon + 1);
  // Nine digits at most: larger numbers are no port either, and never overflow.
  bool decimal = !port.empty() && port.size() <= 9 &&
                 port.find_first_not_of("0123456789") == std::string_view::npos;
  int number = 0;
  if (decimal) {
    for (char c : port) number = number * 10 + (c - '0');
  }
  return HostPort{std::string(host), decimal ? number : 0};
}

}  // namespace velmo
