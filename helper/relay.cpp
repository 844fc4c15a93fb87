#include "relay.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace velmo::node {

namespace {

awaitable<void> pump(Stream& from, Stream& to, Stream& other, WatchdogPtr wd, Clock::duration idle,
                     std::uint64_t* total, std::uint64_t* counter) {
  std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
  for (;;) {
    auto [ec, n] = co_await from.readSome(asio::buffer(buf.get(), kRelayBuffer));
    if (ec) {
      if (ec == asio::error::eof) {
        to.shutdownWrite();
      } else {
        to.close();
        other.close();
      }
      co_return;
    }
    wd->extend(idle);
    if (auto wec = co_await to.writeAll(asio::buffer(buf.get(), n))) {
      from.close();
      to.close();
      co_return;
    }
    *total += n;
    if (counter) *counter += n;
  }
}

}  // namespace

awaitable<RelayOutcome> relay(StreamPtr client, StreamPtr remote, WatchdogPtr wd, Clock::duration idle,
                              Traffic* traffic) {
  using namespace asio::experimental::awaitable_operators;
  RelayOutcome out;
  wd->extend(idle);
  wd->onExpire([client, remote] {
    client->close();
    remote->close();
  });
  co_await (pump(*client, *remote, *remote, wd, idle, &out.sent, traffic ? &traffic->sent : nullptr) &&
            pump(*remote, *client, *client, wd, idle, &out.received, traffic ? &traffic->received : nullptr));
  client->close();
  remote->close();
  co_return out;
}

}  // namespace velmo::node
