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

awaitable<void> acceptLoop(tcp::acceptor& acc, ProxyServices& services, Session session) {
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
    asio::co_spawn(ex, session(std::move(socket), services), asio::detached);
  }
}

// The "BytesTransferred" reporter: a notice a second while bytes move. Between them it waits on
// `bell` without a timer until the first bytes arrive (they cancel the wait), so a quiet tunnel
// wakes nobody, even while a connection such as the program's keep-alive stays open.
awaitable<void> reportTraffic(Traffic& traffic, asio::steady_timer& bell) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (traffic.sent.value() == 0 && traffic.received.value() == 0) {
      bell.expires_at(asio::steady_timer::time_point::max());
      co_await bell.async_wait(nothrow);
      continue;
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(nothrow);
    std::uint64_t sent = traffic.sent.take();
    std::uint64_t received = traffic.received.take();
    emitNotice("BytesTransferred", Json{{"sent", sent}, {"received", received}});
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
  Traffic traffic;
  asio::steady_timer bell(io);
  ProxyServices services;
  services.egress = &egress;
  services.traffic = &traffic;
  services.timeouts.handshake = std::chrono::seconds(options.handshakeTimeoutSeconds);
  services.timeouts.idle = std::chrono::seconds(options.idleTimeoutSeconds);

  egress.start();
  asio::co_spawn(io, acceptLoop(httpAcc, services, &httpSession), asio::detached);
  asio::co_spawn(io, acceptLoop(socksAcc, services, &socksSession), asio::detached);
  if (emitBytes) {
    traffic.sent.ringOnFirstBytes(&bell);
    traffic.received.ringOnFirstBytes(&bell);
    asio::co_spawn(io, reportTraffic(traffic, bell), asio::detached);
  }
  io.run();
  return 0;
}

}  // namespace velmo::node
