// Opening a stream to a target through an outbound: direct, SOCKS5, HTTP CONNECT, shadowsocks or
// trojan.
#pragma once

#include <string>

#include "network_binding.h"
#include "outbound.h"
#include "stream.h"
#include "tls_stream.h"
#include "watchdog.h"

namespace velmo::node {

struct DialEnv {
  const TlsContexts* tls = nullptr;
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

awaitable<DialResult> dialVia(const Outbound& out, const std::string& host, std::uint16_t port, const DialEnv& env);

}  // namespace velmo::node
