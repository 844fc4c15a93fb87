#include "egress.h"

#include "http_fetch.h"
#include "notices.h"

namespace velmo::node {

Egress::Egress(const asio::any_io_executor& ex, HelperConfig config, const TlsContexts& tls, Url checkUrl,
               EgressTiming timing)
    : ex_(ex), config_(std::move(config)), tls_(tls), checkUrl_(std::move(checkUrl)), timing_(timing), wake_(ex) {}

void Egress::start() {
  asio::co_spawn(ex_, supervise(), asio::detached);
}

std::string Egress::describe(const EgressNode& node) const {
  if (config_.psiphonForm) return config_.viaUpstream ? "upstream proxy" : "direct";
  return "free node " + (node.id.empty() ? node.name : node.id);
}

EarlyConnect Egress::prepare() {
  return EarlyConnect{current_, startServerConnect(ex_, config_.nodes[current_].out, NetworkBinding{})};
}

awaitable<DialResult> Egress::dial(const std::string& host, std::uint16_t port, const WatchdogPtr& wd,
                                   EarlyConnect early) {
  DialEnv env;
  env.tls = &tls_;
  env.sessions = &nodeSessions_;
  env.watchdog = wd;
  const std::size_t n = config_.nodes.size();
  std::size_t index = current_;
  if (early.node != index) early.stream.reset();
  auto r = co_await dialVia(config_.nodes[index].out, host, port, env, std::move(early.stream));
  if (r.ok() || !r.nodeFault) co_return r;
  if (index == current_) suspect();
  // The node itself failed: this request goes on through the next nodes in order rather than
  // failing while the supervisor catches up, so losing a node costs the user no failed page.
  for (std::size_t k = 1; k < n && !(wd && wd->expired()); ++k) {
    auto next = co_await dialVia(config_.nodes[(index + k) % n].out, host, port, env);
    if (next.ok() || !next.nodeFault) co_return next;
  }
  co_return r;
}

void Egress::suspect() {
  if (up_ && waiting_) wake_.cancel();
}

awaitable<std::string> Egress::verify(const EgressNode& node) {
  auto wd = Watchdog::start(ex_, timing_.checkTimeout);
  DialEnv env;
  env.tls = &tls_;
  env.sessions = &nodeSessions_;
  env.watchdog = wd;
  auto r = co_await dialVia(node.out, checkUrl_.host, checkUrl_.port, env);
  if (!r.ok()) {
    bool expired = wd->expired();
    wd->stop();
    co_return expired ? "connectivity check timed out" : r.error;
  }
  StreamPtr s = r.stream;
  wd->onExpire([s] { s->close(); });
  auto status = co_await fetchStatus(s, checkUrl_, tls_, checkSession_);
  bool expired = wd->expired();
  wd->stop();
  s->close();
  if (expired) co_return "connectivity check timed out";
  if (!status) co_return "connectivity check failed: " + status.error();
  if (*status != 204) co_return "connectivity check answered " + std::to_string(*status);
  co_return "";
}

void Egress::reportFailure(const EgressNode& node, const std::string& error) {
  if (config_.viaUpstream) {
    emitNotice("UpstreamProxyError", Json{{"message", error}});
    return;
  }
  emitError(describe(node) + ": " + error);
}

awaitable<void> Egress::supervise() {
  const std::size_t n = config_.nodes.size();
  for (;;) {
    if (!up_) {
      for (std::size_t k = 0; k < n && !up_; ++k) {
        std::size_t i = (current_ + k) % n;
        std::string err = co_await verify(config_.nodes[i]);
        if (err.empty()) {
          current_ = i;
          up_ = true;
          emitNotice("Tunnels", Json{{"count", 1}});
        } else {
          reportFailure(config_.nodes[i], err);
        }
      }
      if (!up_) {
        wake_.expires_after(timing_.retryDelay);
        co_await wake_.async_wait(nothrow);
        continue;
      }
    }
    waiting_ = true;
    wake_.expires_after(timing_.healthInterval);
    co_await wake_.async_wait(nothrow);
    waiting_ = false;
    std::string err = co_await verify(config_.nodes[current_]);
    if (!err.empty()) {
      reportFailure(config_.nodes[current_], err);
      up_ = false;
      emitNotice("Tunnels", Json{{"count", 0}});
      current_ = (current_ + 1) % n;
    }
  }
}

}  // namespace velmo::node
