#include "relay_pump.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace velmo::node {

namespace {
constexpr std::size_t kBufferedChunk = 64 * 1024;
// What a default pipe holds. A relay that has moved kBulkAfter bytes one way is a bulk transfer:
// its pipe grows to kBulkPipe so each pair of splice calls moves up to that much (16 times fewer
// calls and wake-ups). Short exchanges, the many, keep the default and its small kernel memory.
constexpr std::size_t kDefaultPipe = 64 * 1024;
constexpr std::size_t kBulkAfter = 4 * 1024 * 1024;
constexpr int kBulkPipe = 1024 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Most connections are a short request and answer. Moving those by splice takes the same two
// calls per chunk as a copy, plus making and closing two pipes, so a direction starts by copying
// and turns to splice once one read fills this much.
constexpr std::size_t kCopyUntil = 16 * 1024;

void closeBoth(Stream& a, Stream& b) {
  a.close();
  b.close();
}

// EOF from one side: the other learns it by a half-close. When the opposite direction has ended
// already, the relay closes both next, and that close says the same with a call fewer.
void passEof(Stream& to, const PumpTally& tally) {
  if (!tally.ended || ++*tally.ended < 2) to.shutdownWrite();
}
}  // namespace

KernelPipe::~KernelPipe() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

bool KernelPipe::open() { return ::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) == 0; }

std::size_t KernelPipe::grow(int bytes) {
  // Refused above the system's pipe-max-size or the user's pipe quota; the pipe keeps its size.
  ::fcntl(fds_[1], F_SETPIPE_SZ, bytes);
  int now = ::fcntl(fds_[1], F_GETPIPE_SZ);
  return now > 0 ? static_cast<std::size_t>(now) : kDefaultPipe;
}

awaitable<void> bufferedPump(Stream& from, Stream& to, PumpTally tally) {
  std::unique_ptr<char[]> buf(new char[kBufferedChunk]);
  for (;;) {
    auto [ec, n] = co_await from.readSome(asio::buffer(buf.get(), kBufferedChunk));
    if (ec) {
      if (ec == asio::error::eof) {
        passEof(to, tally);
      } else {
        closeBoth(from, to);
      }
      co_return;
    }
    tally.wd->extend(tally.idle);
    if (co_await to.writeAll(asio::buffer(buf.get(), n))) {
      closeBoth(from, to);
      co_return;
    }
    tally.moved(n);
  }
}

awaitable<void> splicePump(Stream& from, Stream& to, KernelPipe& pipe, PumpTally tally) {
  if (std::string ahead = from.takeReadAhead(); !ahead.empty()) {
    if (co_await to.writeAll(asio::buffer(ahead))) {
      closeBoth(from, to);
      co_return;
    }
    tally.moved(ahead.size());
  }
  tcp::socket& src = *from.plainSocket();
  tcp::socket& dst = *to.plainSocket();
  // Sockets Asio has waited on are non-blocking already (it keeps them so); asking again would
  // cost a call each.
  ErrorCode ec;
  if (!src.native_non_blocking()) src.native_non_blocking(true, ec);
  if (!ec && !dst.native_non_blocking()) dst.native_non_blocking(true, ec);
  if (ec) {
    closeBoth(from, to);
    co_return;
  }
  while (!pipe.isOpen()) {
    // Waiting first and reading here (not inside Asio) keeps an error on `src` and its handling in
    // one step, as the splice loop does: nothing else can meet the socket after its reset was
    // consumed and be sent SIGPIPE.
    auto [wec] = co_await src.async_wait(tcp::socket::wait_read, nothrow);
    if (wec) {
      closeBoth(from, to);
      co_return;
    }
    // The thread's one copy buffer: a buffer in this frame would be 16 KiB more for each
    // direction of every connection, held for its whole life. The bytes leave it before the next
    // suspension; only what the receiver cannot take at once is kept, in a string of its own.
    static thread_local const std::unique_ptr<char[]> scratch(new char[kCopyUntil]);
    ssize_t n = ::recv(src.native_handle(), scratch.get(), kCopyUntil, 0);
    if (n == 0) {
      passEof(to, tally);
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      closeBoth(from, to);
      co_return;
    }
    tally.wd->extend(tally.idle);
    auto got = static_cast<std::size_t>(n);
    asio::const_buffer unsent(scratch.get(), got);
    if (sendWithoutWaiting(dst.native_handle(), unsent)) {
      closeBoth(from, to);
      co_return;
    }
    if (unsent.size() > 0) {
      std::string rest(static_cast<const char*>(unsent.data()), unsent.size());
      if (co_await to.writeAll(asio::buffer(rest))) {
        closeBoth(from, to);
        co_return;
      }
    }
    tally.moved(got);
    // Out of descriptors: go on copying and try again at the next full read.
    if (got == kCopyUntil) pipe.open();
  }
  // Up to what the pipe holds, so a pipe that was drained never refuses a whole chunk.
  std::size_t chunk = kDefaultPipe;
  std::uint64_t untilBulk = kBulkAfter;
  for (;;) {
    // The handles are read afresh each time: a close elsewhere leaves -1, never a reused number.
    ssize_t n = ::splice(src.native_handle(), nullptr, pipe.writeEnd(), nullptr, chunk, kSpliceFlags);
    if (n == 0) {
      passEof(to, tally);
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // The pipe is always drained before this read, so EAGAIN means the socket has nothing.
      if (errno == EAGAIN) {
        auto [wec] = co_await src.async_wait(tcp::socket::wait_read, nothrow);
        if (wec) {
          closeBoth(from, to);
          co_return;
        }
        continue;
      }
      closeBoth(from, to);
      co_return;
    }
    tally.wd->extend(tally.idle);
    auto inPipe = static_cast<std::size_t>(n);
    if (untilBulk > 0) {
      untilBulk -= std::min<std::uint64_t>(untilBulk, inPipe);
      if (untilBulk == 0) chunk = pipe.grow(kBulkPipe);
    }
    while (inPipe > 0) {
      ssize_t m = ::splice(pipe.readEnd(), nullptr, dst.native_handle(), nullptr, inPipe, kSpliceFlags);
      if (m > 0) {
        inPipe -= static_cast<std::size_t>(m);
        tally.moved(static_cast<std::size_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        auto [wec] = co_await dst.async_wait(tcp::socket::wait_write, nothrow);
        if (!wec) continue;
      }
      closeBoth(from, to);
      co_return;
    }
  }
}

}  // namespace velmo::node
