// Chooses the way out and keeps it honest: a node (or the direct/upstream way of the Psiphon
// form) counts as up only after the connectivity check passed through it, is re-checked
// periodically and when connections through it fail, and is replaced by the next one in order
// when it stops carrying traffic.
#pragma once

#include <string>

#include "dialer.h"
#include "helper_config.h"
#include "url.h"

namespace velmo::node {

struct EgressTiming {
  Clock::duration checkTimeout = std::chrono::seconds(10);
  Clock::duration healthInterval = std::chrono::seconds(30);
  Clock::duration retryDelay = std::chrono::seconds(5);
};

// A connection to the current node's server begun ahead of a request (Egress::prepare).
struct EarlyConnect {
  std::size_t node = 0;
  std::shared_ptr<TcpStream> stream;
};

class Egress {
 public:
  Egress(const asio::any_io_executor& ex, HelperConfig config, const TlsContexts& tls, Url checkUrl,
         EgressTiming timing);

  void start();
  // Begins connecting to the current node's server while a SOCKS client is still sending its
  // request; nothing for a direct way out. Dropping it closes the connection.
  EarlyConnect prepare();
  // `early`, from prepare(), is used when it still leads to the node this dial starts with.
  awaitable<DialResult> dial(const std::string& host, std::uint16_t port, const WatchdogPtr& wd,
                             EarlyConnect early = {});
  // A connection through the current node ended in a way that suggests the node has gone.
  void suspect();

 private:
  awaitable<void> supervise();
  awaitable<std::string> verify(const EgressNode& node);
  void reportFailure(const EgressNode& node, const std::string& error);
  std::string describe(const EgressNode& node) const;

  asio::any_io_executor ex_;
  HelperConfig config_;
  const TlsContexts& tls_;
  Url checkUrl_;
  // The check server's TLS session, resumed by the next check: every 30 s for as long as the
  // tunnel is on, a full handshake would parse and verify its certificate chain again.
  std::shared_ptr<TlsSession> checkSession_ = std::make_shared<TlsSession>();
  // The TLS nodes' sessions, resumed by each connection through them and by their checks. The
  // configuration is fixed for the process's life, so none outlives its node's record.
  TlsSessionCache nodeSessions_;
  EgressTiming timing_;
  asio::steady_timer wake_;
  std::size_t current_ = 0;
  bool up_ = false;
  bool waiting_ = false;
};

}  // namespace velmo::node
