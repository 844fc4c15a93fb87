// Moves bytes both ways between a client and a remote stream until both directions end, either
// side fails, or nothing moves for the idle time. Between two plain TCP sockets the bytes stay
// in the kernel (splice through a pipe per direction) once a direction carries more than a short
// exchange; otherwise they pass through a buffer.
#pragma once

#include "stream.h"
#include "traffic.h"
#include "watchdog.h"

namespace velmo::node {

struct RelayOutcome {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool spliced = false;  // both ends plain sockets: moved inside the kernel once a stream flows
};

awaitable<RelayOutcome> relay(StreamPtr client, StreamPtr remote, WatchdogPtr wd, Clock::duration idle,
                              Traffic* traffic);

}  // namespace velmo::node
