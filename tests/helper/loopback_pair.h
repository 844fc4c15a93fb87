// Both ends of one loopback TCP connection: the end that connected and the end accepted.
#pragma once

#include <utility>

#include "stream.h"

namespace velmo::node {

struct LoopbackPair {
  tcp::socket connected;
  tcp::socket accepted;
};

inline LoopbackPair loopbackPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket connected(io);
  connected.connect(acc.local_endpoint());
  tcp::socket accepted = acc.accept();
  return {std::move(connected), std::move(accepted)};
}

}  // namespace velmo::node
