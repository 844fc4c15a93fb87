// Moves bytes both ways between a client and a remote stream until both directions end, either
// side fails, or nothing moves for the idle time.
#pragma once

#include "stream.h"
#include "traffic.h"
#include "watchdog.h"

namespace velmo::node {

struct RelayOutcome {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

inline constexpr std::size_t kRelayBuffer = 64 * 1024;

awaitable<RelayOutcome> relay(StreamPtr client, StreamPtr remote, WatchdogPtr wd, Clock::duration idle,
                              Traffic* traffic);

}  // namespace velmo::node
