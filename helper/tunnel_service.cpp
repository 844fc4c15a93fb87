#include "tunnel_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/build_config.h"
#include "notices.h"
#include "proxy_services.h"

namespace velmo::node {

namespace {

using Session = awaitable<void> (*)(tcp::socket, ProxyServices&);

// Binds 127.0.0.1:port; on a taken port emits `inUseNotice`.
bool openListener(tcp::acceptor& acc, std::uint16_t port, const char* inUseNotice, const char* what) {
  ErrorCode ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    // Both proxies' clients speak first: a connection is handed over once its first bytes are
    // there (one wake-up and one empty read fewer; a silent client still arrives after a second).
    // Accepted sockets inherit TCP_NODELAY, so replies leave at once without a call per client.
    int deferSeconds = 1;
    ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    ErrorCode optional;
    acc.set_option(tcp::no_delay(true), optional);
  }
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) {
    emitNotice(inUseNotice);
    return false;
  }
  if (ec) {
    emitError(std::string("cannot listen for ") + what + ": " + ec.message());
    return false;
  }
  return true;
}

// The "BytesTransferred" reporter: it ticks once a second while client connections are open or
// bytes wait to be reported, and sleeps without a timer otherwise (an idle tunnel wakes nobody).
struct TrafficReporter {
  explicit TrafficReporter(const asio::any_io_executor& ex) : wake(ex) {}
  Traffic traffic;
  int openSessions = 0;
  asio::steady_timer wake;
};

// Runs one session, counted as open for the reporter until it ends, however it ends.
awaitable<void> counted(awaitable<void> session, TrafficReporter* reporter) {
  struct Open {
    TrafficReporter* r;
    explicit Open(TrafficReporter* rep) : r(rep) {
      if (r && r->openSessions++ == 0) r->wake.cancel();
    }
    ~Open() {
      if (r) --r->openSessions;
    }
  } open(reporter);
  co_await std::move(session);
}

awaitable<void> acceptLoop(tcp::acceptor& acc, ProxyServices& services, Session session,
                           TrafficReporter* reporter) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: give closing connections a moment.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    asio::co_spawn(ex, counted(session(std::move(socket), services), reporter), asio::detached);
  }
}

awaitable<void> reportTraffic(TrafficReporter& reporter) {
  Traffic& traffic = reporter.traffic;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (reporter.openSessions == 0 && traffic.sent == 0 && traffic.received == 0) {
      // Until the next connection opens (its start cancels this wait).
      reporter.wake.expires_at(asio::steady_timer::time_point::max());
      co_await reporter.wake.async_wait(nothrow);
      continue;
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(nothrow);
    if (traffic.sent == 0 && traffic.received == 0) continue;
    emitNotice("BytesTransferred", Json{{"sent", traffic.sent}, {"received", traffic.received}});
    traffic = Traffic{};
  }
}

}  // namespace

int runTunnel(const Options& options, HelperConfig config) {
  std::string checkText = velmo::config::checkURL();
  auto checkUrl = parseUrl(checkText);
  if (!checkUrl || (checkUrl->scheme != "http" && checkUrl->scheme != "https")) {
    emitError("invalid connectivity-check URL");
    return 1;
  }
  for (const auto& skipped : config.skipped) emitError(skipped);

  asio::io_context io(1);
  tcp::acceptor httpAcc(io);
  tcp::acceptor socksAcc(io);
  if (!openListener(httpAcc, config.httpPort, "HttpProxyPortInUse", "HTTP proxy")) return 1;
  if (!openListener(socksAcc, config.socksPort, "SocksProxyPortInUse", "SOCKS proxy")) return 1;
  emitNotice("ListeningHttpProxyPort", Json{{"port", httpAcc.local_endpoint().port()}});
  emitNotice("ListeningSocksProxyPort", Json{{"port", socksAcc.local_endpoint().port()}});

  bool emitBytes = config.emitBytes;
  TlsContexts tls;
  Egress egress(io.get_executor(), std::move(config), tls, *checkUrl, EgressTiming{});
  TrafficReporter reporter(io.get_executor());
  ProxyServices services;
  services.egress = &egress;
  services.traffic = &reporter.traffic;
  services.timeouts.handshake = std::chrono::seconds(options.handshakeTimeoutSeconds);
  services.timeouts.idle = std::chrono::seconds(options.idleTimeoutSeconds);

  egress.start();
  TrafficReporter* counting = emitBytes ? &reporter : nullptr;
  asio::co_spawn(io, acceptLoop(httpAcc, services, &httpSession, counting), asio::detached);
  asio::co_spawn(io, acceptLoop(socksAcc, services, &socksSession, counting), asio::detached);
  if (emitBytes) asio::co_spawn(io, reportTraffic(reporter), asio::detached);
  io.run();
  return 0;
}

}  // namespace velmo::node
