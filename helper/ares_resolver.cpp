#include "ares_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <map>
#include <memory>

namespace velmo::node {

namespace {

struct Watch {
  explicit Watch(const asio::any_io_executor& ex, int fd) : desc(ex, fd) {}
  asio::posix::stream_descriptor desc;
  bool wantRead = false;
  bool wantWrite = false;
  bool readArmed = false;
  bool writeArmed = false;
  bool alive = true;
};

class Query : public std::enable_shared_from_this<Query> {
 public:
  explicit Query(const asio::any_io_executor& ex) : ex_(ex), wake_(ex) {}
  ~Query() {
    releaseAll();
    if (channel_) ares_destroy(channel_);
  }

  Status init(const NetworkBinding& binding) {
    ares_options opts{};
    opts.sock_state_cb = &Query::sockState;
    opts.sock_state_cb_data = this;
    opts.timeout = 1000;
    opts.tries = 2;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (ares_init_options(&channel_, &opts, mask) != ARES_SUCCESS) {
      channel_ = nullptr;
      return makeError("DNS: cannot initialise resolver");
    }
    if (!binding.dns.empty()) {
      std::string csv;
      for (const auto& s : binding.dns) {
        if (!csv.empty()) csv += ",";
        csv += s;
      }
      if (ares_set_servers_ports_csv(channel_, csv.c_str()) != ARES_SUCCESS) return makeError("DNS: bad server list");
    }
    if (!binding.device.empty()) ares_set_local_dev(channel_, binding.device.c_str());
    in_addr a4{};
    if (!binding.source4.empty() && inet_pton(AF_INET, binding.source4.c_str(), &a4) == 1)
      ares_set_local_ip4(channel_, ntohl(a4.s_addr));
    in6_addr a6{};
    if (!binding.source6.empty() && inet_pton(AF_INET6, binding.source6.c_str(), &a6) == 1)
      ares_set_local_ip6(channel_, a6.s6_addr);
    return Status::success();
  }

  awaitable<Result<std::vector<asio::ip::address>>> run(const std::string& host) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Query::done, this);
    while (!finished_) {
      timeval tv{};
      timeval* next = ares_timeout(channel_, nullptr, &tv);
      wake_.expires_after(next ? std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)
                               : std::chrono::seconds(1));
      auto [ec] = co_await wake_.async_wait(nothrow);
      if (!ec && !finished_) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (!error_.empty()) co_return Result<std::vector<asio::ip::address>>(makeError(error_));
    co_return Result<std::vector<asio::ip::address>>(std::move(addresses_));
  }

  void cancel() {
    if (channel_ && !finished_) ares_cancel(channel_);
  }

 private:
  static void sockState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Query*>(data)->onSockState(fd, readable != 0, writable != 0);
  }

  void onSockState(int fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      if (it != watches_.end()) {
        release(*it->second);
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end()) it = watches_.emplace(fd, std::make_shared<Watch>(ex_, fd)).first;
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    arm(it->second, fd);
  }

  void arm(const std::shared_ptr<Watch>& w, int fd) {
    auto self = weak_from_this();
    if (w->wantRead && !w->readArmed) {
      w->readArmed = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_read, [self, w, fd](const ErrorCode& ec) {
        w->readArmed = false;
        auto q = self.lock();
        if (!q || !w->alive || ec) return;
        ares_process_fd(q->channel_, fd, ARES_SOCKET_BAD);
        if (w->alive) q->arm(w, fd);
        q->wake_.cancel();
      });
    }
    if (w->wantWrite && !w->writeArmed) {
      w->writeArmed = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_write, [self, w, fd](const ErrorCode& ec) {
        w->writeArmed = false;
        auto q = self.lock();
        if (!q || !w->alive || ec) return;
        ares_process_fd(q->channel_, ARES_SOCKET_BAD, fd);
        if (w->alive) q->arm(w, fd);
        q->wake_.cancel();
      });
    }
  }

  // c-ares owns the descriptor; ours must let go of it without closing it.
  static void release(Watch& w) {
    w.alive = false;
    ErrorCode ec;
    w.desc.cancel(ec);
    (void)w.desc.release();
  }

  void releaseAll() {
    for (auto& [fd, w] : watches_) release(*w);
    watches_.clear();
  }

  static void done(void* arg, int status, int, ares_addrinfo* result) {
    auto* q = static_cast<Query*>(arg);
    q->finished_ = true;
    if (status == ARES_SUCCESS && result) {
      std::vector<asio::ip::address> v4;
      std::vector<asio::ip::address> v6;
      for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(n->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sa->sin_addr, 4);
          v4.emplace_back(asio::ip::address_v4(b));
        } else if (n->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          v6.emplace_back(asio::ip::address_v6(b));
        }
      }
      q->addresses_ = std::move(v4);
      q->addresses_.insert(q->addresses_.end(), v6.begin(), v6.end());
      if (q->addresses_.empty()) q->error_ = "DNS: no address";
    } else {
      q->error_ = std::string("DNS: ") + ares_strerror(status);
    }
    if (result) ares_freeaddrinfo(result);
    q->wake_.cancel();
  }

  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  ares_channel channel_ = nullptr;
  std::map<int, std::shared_ptr<Watch>> watches_;
  bool finished_ = false;
  std::string error_;
  std::vector<asio::ip::address> addresses_;
};

}  // namespace

bool initAres() { return ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; }

awaitable<Result<std::vector<asio::ip::address>>> aresResolve(const std::string& host, const NetworkBinding& binding,
                                                             const WatchdogPtr& wd) {
  auto q = std::make_shared<Query>(co_await asio::this_coro::executor);
  if (auto st = q->init(binding); !st) co_return Result<std::vector<asio::ip::address>>(makeError(st.error()));
  if (wd) {
    std::weak_ptr<Query> weak = q;
    wd->onExpire([weak] {
      if (auto p = weak.lock()) p->cancel();
    });
  }
  co_return co_await q->run(host);
}

}  // namespace velmo::node
