// The TLS sessions of the servers the helper connects to again and again (a trojan node, for
// every connection relayed through it), so each connection after the first resumes instead of
// making a full handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tls_stream.h"

namespace velmo::node {

class TlsSessionCache {
 public:
  // The one place for the sessions of this server as reached with this server name and
  // certificate check (a session from an unchecked connection never stands for a check). The
  // least recently asked for is dropped past kSlots; a connection holding it keeps its own.
  std::shared_ptr<TlsSession> slot(const std::string& server, std::uint16_t port, const std::string& serverName,
                                   bool verify);

  static constexpr std::size_t kSlots = 32;

 private:
  struct Slot {
    std::string key;
    std::shared_ptr<TlsSession> session;
  };
  std::vector<Slot> slots_;  // most recently asked for last
};

}  // namespace velmo::node
