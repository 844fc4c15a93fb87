// One direction of a relay. Both kinds end the same way: at EOF the far side's sending half is
// shut; on any failure both streams are closed, which also ends the opposite direction.
#pragma once

#include "stream.h"
#include "traffic.h"
#include "watchdog.h"

namespace velmo::node {

struct PumpTally {
  WatchdogPtr wd;
  Clock::duration idle{};
  std::uint64_t* total = nullptr;    // this relay's bytes in this direction
  TrafficCount* counter = nullptr;    // the process-wide count for notices; may be null
  int* ended = nullptr;              // directions of this relay that reached EOF; may be null

  void moved(std::size_t n) const {
    wd->extend(idle);
    *total += n;
    if (counter) *counter += n;
  }
};

// A pipe used only to move bytes between two sockets with splice(2).
class KernelPipe {
 public:
  KernelPipe() = default;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;
  ~KernelPipe();
  // False when the process is out of descriptors; the caller then copies through user space.
  bool open();
  bool isOpen() const { return fds_[0] >= 0; }
  // Asks for a pipe of `bytes` (only while it is empty); returns the size it now has.
  std::size_t grow(int bytes);
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Copies through a buffer in user space; works for any stream.
awaitable<void> bufferedPump(Stream& from, Stream& to, PumpTally tally);

// Moves bytes socket -> pipe -> socket inside the kernel. Both streams must have a plainSocket().
// Until a read fills a small buffer the bytes are copied (as many calls for a short exchange, and
// no pipe to make); then `pipe` is opened and used.
awaitable<void> splicePump(Stream& from, Stream& to, KernelPipe& pipe, PumpTally tally);

}  // namespace velmo::node
