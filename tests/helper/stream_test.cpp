// A TCP stream's reads: bytes already there are returned without a round of the event loop, but
// never so many times in a row that other work on the loop waits for a busy stream; an empty
// socket is waited on, and its end and its failure come back as such.
#include "stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "loopback_pair.h"

namespace velmo::node {
namespace {

struct Pair {
  asio::io_context io;
  tcp::socket peer{io};
  std::shared_ptr<TcpStream> stream;

  Pair() {
    auto ends = loopbackPair(io);
    peer = std::move(ends.connected);
    stream = std::make_shared<TcpStream>(std::move(ends.accepted));
  }
};

TEST(TcpStream, ReadsOfWaitingBytesSkipTheLoopButNotForever) {
  Pair p;
  const std::string data(4096, 'x');
  asio::write(p.peer, asio::buffer(data));
  constexpr int kReads = 200;  // 16 bytes each: all of them find bytes waiting
  int reads = 0;
  int readsWhenOtherRan = -1;
  std::size_t got = 0;
  asio::co_spawn(
      p.io,
      [&]() -> awaitable<void> {
        char buf[16];
        while (reads < kReads) {
          auto [ec, n] = co_await p.stream->readSome(asio::buffer(buf));
          if (ec) co_return;
          got += n;
          ++reads;
        }
      },
      asio::detached);
  // Queued behind the reader's start: it runs at the first read that goes through the loop.
  asio::post(p.io, [&] { readsWhenOtherRan = reads; });
  p.io.run();
  EXPECT_EQ(reads, kReads);
  EXPECT_EQ(got, 16u * kReads);
  EXPECT_GT(readsWhenOtherRan, 1) << "each read went through the loop";
  EXPECT_LT(readsWhenOtherRan, kReads) << "the busy reader kept the loop from others";
}

TEST(TcpStream, AnEmptySocketIsWaitedOnAndItsEndOrFailureReported) {
  struct Case {
    const char* name;
    bool reset;  // the peer aborts instead of closing
    ErrorCode expected;
  };
  const Case cases[] = {{"closed after writing", false, asio::error::eof},
                        {"reset after writing", true, asio::error::connection_reset}};
  for (const auto& c : cases) {
    Pair p;
    std::string got;
    ErrorCode last;
    asio::co_spawn(
        p.io,
        [&]() -> awaitable<void> {
          char buf[64];
          for (;;) {
            auto [ec, n] = co_await p.stream->readSome(asio::buffer(buf));
            if (ec) {
              last = ec;
              co_return;
            }
            got.append(buf, n);
          }
        },
        asio::detached);
    // Only once the reader waits on the empty socket does the peer write, then end.
    asio::steady_timer later(p.io, std::chrono::milliseconds(20));
    asio::steady_timer abort(p.io);
    later.async_wait([&](const ErrorCode&) {
      asio::write(p.peer, asio::buffer(std::string("late")));
      if (c.reset) {
        p.peer.set_option(asio::socket_base::linger(true, 0));
        // Give the bytes a moment to be read before the reset discards them.
        abort.expires_after(std::chrono::milliseconds(20));
        abort.async_wait([&](const ErrorCode&) { p.peer.close(); });
      } else {
        p.peer.shutdown(tcp::socket::shutdown_send);
      }
    });
    p.io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, "late") << c.name;
    EXPECT_EQ(last, c.expected) << c.name << ": " << last.message();
  }
}

}  // namespace
}  // namespace velmo::node
