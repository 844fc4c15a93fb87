#include "relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "relay_pump.h"

namespace velmo::node {

awaitable<RelayOutcome> relay(StreamPtr client, StreamPtr remote, WatchdogPtr wd, Clock::duration idle,
                              Traffic* traffic) {
  using namespace asio::experimental::awaitable_operators;
  RelayOutcome out;
  wd->extend(idle);
  wd->onExpire([client, remote] {
    client->close();
    remote->close();
  });
  int ended = 0;
  PumpTally up{wd, idle, &out.sent, traffic ? &traffic->sent : nullptr, &ended};
  PumpTally down{wd, idle, &out.received, traffic ? &traffic->received : nullptr, &ended};
  KernelPipe upPipe, downPipe;
  out.spliced = client->plainSocket() && remote->plainSocket();
  if (out.spliced) {
    co_await (splicePump(*client, *remote, upPipe, up) && splicePump(*remote, *client, downPipe, down));
  } else {
    co_await (bufferedPump(*client, *remote, up) && bufferedPump(*remote, *client, down));
  }
  client->close();
  remote->close();
  co_return out;
}

}  // namespace velmo::node
