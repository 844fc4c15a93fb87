// Opening a stream to a target through an outbound: direct, SOCKS5, HTTP CONNECT, shadowsocks or
// trojan.
#pragma once

#include <string>

#include "network_binding.h"
#include "outbound.h"
#include "stream.h"
#include "tls_session_cache.h"
#include "tls_stream.h"
#include "watchdog.h"

namespace velmo::node {

struct DialEnv {
  const TlsContexts* tls = nullptr;
  // Where TLS nodes' sessions are kept between connections; none: every connection is new.
  TlsSessionCache* sessions = nullptr;
  NetworkBinding binding;
  WatchdogPtr watchdog;  // closes sockets being connected when the caller's time is up
};

struct DialResult {
  StreamPtr stream;
  std::string error;
  // The outbound's own server failed (unreachable, refused us, broke its protocol), as opposed
  // to the target being unreachable through it.
  bool nodeFault = false;
  // SOCKS5 reply code for a SOCKS client.
  std::uint8_t socksReply = 0;
  bool ok() const { return stream != nullptr; }
};

awaitable<Result<std::shared_ptr<TcpStream>>> connectTcp(const std::string& host, std::uint16_t port,
                                                         const DialEnv& env, std::uint8_t* socksReply = nullptr);

// Begins connecting to the server of `out` before the target is known, so that handshake overlaps
// the client's last round trip; nullptr for direct outbounds and servers named by a host name
// (and when it cannot even begin: the dial then meets and reports that itself).
std::shared_ptr<TcpStream> startServerConnect(const asio::any_io_executor& ex, const Outbound& out,
                                              const NetworkBinding& binding);

// `started`: a connection from startServerConnect for this same outbound, used instead of a new one.
awaitable<DialResult> dialVia(const Outbound& out, const std::string& host, std::uint16_t port, const DialEnv& env,
                              std::shared_ptr<TcpStream> started = nullptr);

}  // namespace velmo::node
