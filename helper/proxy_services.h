// What the local proxy sessions share.
#pragma once

#include "asio_setup.h"
#include "egress.h"
#include "traffic.h"

namespace velmo::node {

struct ProxyTimeouts {
  Clock::duration handshake = std::chrono::seconds(15);  // a request head or SOCKS exchange
  Clock::duration idle = std::chrono::seconds(300);      // nothing moving either way
  Clock::duration dial = std::chrono::seconds(20);       // reaching the target through the egress
};

struct ProxyServices {
  Egress* egress = nullptr;
  Traffic* traffic = nullptr;
  ProxyTimeouts timeouts;
};

awaitable<void> socksSession(tcp::socket socket, ProxyServices& services);
awaitable<void> httpSession(tcp::socket socket, ProxyServices& services);

}  // namespace velmo::node
