// The relay between two sockets: exact byte counts both ways, kernel-side moving between plain
// TCP sockets and the buffered path for transformed streams, half-close and peers leaving early.
#include "relay.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "loopback_pair.h"
#include "opaque_stream.h"

namespace velmo::node {
namespace {

using namespace std::chrono_literals;

unsigned char patternByte(std::uint64_t i, unsigned seed) { return static_cast<unsigned char>(i * 131 + seed); }

// Writes n pattern bytes, then shuts the sending half.
bool writePattern(int fd, std::uint64_t n, unsigned seed) {
  std::vector<unsigned char> buf(48 * 1024);
  for (std::uint64_t done = 0; done < n;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - done));
    for (std::size_t i = 0; i < k; ++i) buf[i] = patternByte(done + i, seed);
    ssize_t w = ::send(fd, buf.data(), k, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<std::uint64_t>(w);
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

// Writes n pattern bytes in pieces of the given sizes in turn, each sent on its own (no Nagle), so
// the relay's reads meet every size, below, at and above its copy and pipe limits. Then shuts the
// sending half.
bool writePatternInPieces(int fd, std::uint64_t n, unsigned seed, const std::vector<std::size_t>& sizes) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<unsigned char> buf;
  std::size_t turn = 0;
  for (std::uint64_t done = 0; done < n; ++turn) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(sizes[turn % sizes.size()], n - done));
    buf.resize(k);
    for (std::size_t i = 0; i < k; ++i) buf[i] = patternByte(done + i, seed);
    for (std::size_t sent = 0; sent < k;) {
      ssize_t w = ::send(fd, buf.data() + sent, k - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    done += k;
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

struct Received {
  std::uint64_t count = 0;
  bool intact = true;
  bool eof = false;
};

// Reads to EOF (or error, or `limit` bytes), checking the pattern after an optional literal prefix.
Received readPattern(int fd, unsigned seed, const std::string& prefix = {},
                     std::uint64_t limit = UINT64_MAX) {
  Received r;
  std::vector<unsigned char> buf(64 * 1024);
  while (r.count < limit) {
    ssize_t got = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - r.count)));
    if (got == 0) r.eof = true;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      std::uint64_t at = r.count + static_cast<std::uint64_t>(i);
      unsigned char want = at < prefix.size() ? static_cast<unsigned char>(prefix[at])
                                               : patternByte(at - prefix.size(), seed);
      if (buf[static_cast<std::size_t>(i)] != want) r.intact = false;
    }
    r.count += static_cast<std::uint64_t>(got);
  }
  return r;
}

enum class Wrap { None, Prefix, Opaque };

// Two loopback connections: the test holds `clientEnd` and `remoteEnd`; the relay runs between
// the other two ends, on an event loop of its own or on one it shares with other rigs (the test
// runs that loop).
class RelayRig {
 public:
  explicit RelayRig(asio::io_context* shared = nullptr) : io_(shared ? *shared : own_), ownLoop_(!shared) {
    auto client = loopbackPair(io_);
    clientEnd = client.connected.release();
    clientSide_ = std::make_shared<TcpStream>(std::move(client.accepted));
    auto remote = loopbackPair(io_);
    remoteEnd = remote.connected.release();
    remoteSide_ = std::make_shared<TcpStream>(std::move(remote.accepted));
  }
  ~RelayRig() {
    if (ownLoop_) io_.stop();
    if (loop_.joinable()) loop_.join();
    for (int fd : {clientEnd, remoteEnd})
      if (fd >= 0) ::close(fd);
  }

  void start(Wrap wrap, const std::string& prefix = {}) {
    StreamPtr client = clientSide_;
    if (wrap == Wrap::Prefix) client = std::make_shared<PrefixedStream>(client, prefix);
    if (wrap == Wrap::Opaque) client = std::make_shared<OpaqueStream>(client);
    auto wd = Watchdog::start(io_.get_executor(), 60s);
    asio::co_spawn(
        io_,
        [this, client, wd]() -> awaitable<void> {
          auto out = co_await relay(client, remoteSide_, wd, 60s, &traffic_);
          wd->stop();
          done_.set_value(out);
        },
        asio::detached);
    if (ownLoop_) loop_ = std::thread([this] { io_.run(); });
  }

  // Both sockets on the remote leg take only a few KiB, so the relay meets a full receiver while
  // it is still copying a connection's first small pieces.
  void shrinkRemoteLeg() {
    int small = 4096;
    ::setsockopt(remoteEnd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(remoteSide_->plainSocket()->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }

  // Bounded so a broken relay fails the test instead of hanging it.
  std::optional<RelayOutcome> outcome() {
    auto f = done_.get_future();
    if (f.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  const Traffic& traffic() const { return traffic_; }

  int clientEnd = -1;
  int remoteEnd = -1;

 private:
  asio::io_context own_;
  asio::io_context& io_;
  bool ownLoop_;
  std::shared_ptr<TcpStream> clientSide_;
  std::shared_ptr<TcpStream> remoteSide_;
  Traffic traffic_;
  std::promise<RelayOutcome> done_;
  std::thread loop_;
};

struct Case {
  const char* name;
  Wrap wrap;
  std::uint64_t up;    // client -> remote
  std::uint64_t down;  // remote -> client
};

class RelayTransfers : public ::testing::TestWithParam<Case> {};

TEST_P(RelayTransfers, MovesEveryByteBothWaysAndCountsExactly) {
  const Case& c = GetParam();
  const std::string prefix = c.wrap == Wrap::Prefix ? "read ahead of the relay" : "";
  RelayRig rig;
  ASSERT_GE(rig.clientEnd, 0);
  ASSERT_GE(rig.remoteEnd, 0);
  rig.start(c.wrap, prefix);

  std::future<Received> atRemote = std::async(std::launch::async, [&] { return readPattern(rig.remoteEnd, 1, prefix); });
  std::future<Received> atClient = std::async(std::launch::async, [&] { return readPattern(rig.clientEnd, 2); });
  std::future<bool> upWriter = std::async(std::launch::async, [&] { return writePattern(rig.clientEnd, c.up, 1); });
  EXPECT_TRUE(writePattern(rig.remoteEnd, c.down, 2));
  EXPECT_TRUE(upWriter.get());
  Received r = atRemote.get();
  Received l = atClient.get();

  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(l.eof);
  EXPECT_TRUE(r.intact);
  EXPECT_TRUE(l.intact);
  EXPECT_EQ(r.count, c.up + prefix.size());
  EXPECT_EQ(l.count, c.down);
  auto out = rig.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->spliced, c.wrap != Wrap::Opaque);
  EXPECT_EQ(out->sent, c.up + prefix.size());
  EXPECT_EQ(out->received, c.down);
  EXPECT_EQ(rig.traffic().sent.value(), out->sent);
  EXPECT_EQ(rig.traffic().received.value(), out->received);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RelayTransfers,
    ::testing::Values(Case{"SplicedNothing", Wrap::None, 0, 0}, Case{"SplicedOneByteUp", Wrap::None, 1, 0},
                      Case{"SplicedOneByteDown", Wrap::None, 0, 1},
                      Case{"SplicedOddSizes", Wrap::None, 65537, 131071},
                      Case{"SplicedLargeBothWays", Wrap::None, 24ull << 20, 40ull << 20},
                      // around the size at which a bulk relay's pipe grows
                      Case{"SplicedAroundPipeGrowth", Wrap::None, (4ull << 20) + 4097, (4ull << 20) - 1},
                      Case{"SplicedAfterReadAhead", Wrap::Prefix, 3ull << 20, 1000},
                      Case{"BufferedSmall", Wrap::Opaque, 1, 70000},
                      Case{"BufferedLargeBothWays", Wrap::Opaque, 24ull << 20, 40ull << 20}),
    [](const auto& info) { return std::string(info.param.name); });

class RelayEnds : public ::testing::TestWithParam<Wrap> {};

// One side sends a little and stops sending; the other, having seen that EOF, still sends a
// large answer in full.
void halfCloseThenAnswer(RelayRig& rig, bool clientFirst) {
  int first = clientFirst ? rig.clientEnd : rig.remoteEnd;
  int second = clientFirst ? rig.remoteEnd : rig.clientEnd;
  ASSERT_TRUE(writePattern(first, 5000, 3));
  Received asked = readPattern(second, 3);
  EXPECT_TRUE(asked.eof);
  EXPECT_EQ(asked.count, 5000u);
  ASSERT_TRUE(writePattern(second, 3ull << 20, 4));
  Received answer = readPattern(first, 4);
  EXPECT_TRUE(answer.eof);
  EXPECT_TRUE(answer.intact);
  EXPECT_EQ(answer.count, 3ull << 20);
  auto out = rig.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(clientFirst ? out->sent : out->received, 5000u);
  EXPECT_EQ(clientFirst ? out->received : out->sent, 3ull << 20);
}

TEST_P(RelayEnds, CarriesTheAnswerAfterTheClientHalfClosed) {
  RelayRig rig;
  rig.start(GetParam());
  halfCloseThenAnswer(rig, true);
}

TEST_P(RelayEnds, CarriesTheClientAfterTheRemoteHalfClosed) {
  RelayRig rig;
  rig.start(GetParam());
  halfCloseThenAnswer(rig, false);
}

// One side goes away after a little of a large transfer from the other: the relay ends, counts
// no more than the leaver could have been handed, and the sender fails instead of hanging.
void leaveEarly(RelayRig& rig, bool remoteLeaves) {
  int& leaver = remoteLeaves ? rig.remoteEnd : rig.clientEnd;
  int sender = remoteLeaves ? rig.clientEnd : rig.remoteEnd;
  std::future<bool> writer = std::async(std::launch::async, [&] { return writePattern(sender, 256ull << 20, 5); });
  Received some = readPattern(leaver, 5, {}, 100000);
  EXPECT_TRUE(some.intact);
  EXPECT_EQ(some.count, 100000u);
  linger hard{1, 0};  // reset, as a crashed peer would
  ::setsockopt(leaver, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(leaver);
  leaver = -1;
  auto out = rig.outcome();
  ASSERT_TRUE(out);
  std::uint64_t counted = remoteLeaves ? out->sent : out->received;
  EXPECT_LT(counted, 256ull << 20);
  EXPECT_GE(counted, some.count);
  EXPECT_FALSE(writer.get());
}

TEST_P(RelayEnds, EndsWhenTheRemoteLeavesEarly) {
  RelayRig rig;
  rig.start(GetParam());
  leaveEarly(rig, true);
}

TEST_P(RelayEnds, EndsWhenTheClientLeavesEarly) {
  RelayRig rig;
  rig.start(GetParam());
  leaveEarly(rig, false);
}

// Pieces of many sizes each way at once: every byte arrives in order and is counted once.
TEST_P(RelayEnds, CountsPiecesOfEverySizeExactly) {
  const std::vector<std::size_t> sizes = {1, 7, 1000, 4095, 16383, 16384, 16385, 65535, 65536, 65537, 300000, 1 << 20};
  const std::uint64_t up = (9ull << 20) + 13, down = (11ull << 20) + 5;
  RelayRig rig;
  rig.start(GetParam());
  std::future<Received> atRemote = std::async(std::launch::async, [&] { return readPattern(rig.remoteEnd, 8); });
  std::future<Received> atClient = std::async(std::launch::async, [&] { return readPattern(rig.clientEnd, 9); });
  std::future<bool> upWriter =
      std::async(std::launch::async, [&] { return writePatternInPieces(rig.clientEnd, up, 8, sizes); });
  std::vector<std::size_t> reversed(sizes.rbegin(), sizes.rend());
  EXPECT_TRUE(writePatternInPieces(rig.remoteEnd, down, 9, reversed));
  EXPECT_TRUE(upWriter.get());
  Received r = atRemote.get();
  Received l = atClient.get();
  EXPECT_TRUE(r.eof && r.intact);
  EXPECT_TRUE(l.eof && l.intact);
  EXPECT_EQ(r.count, up);
  EXPECT_EQ(l.count, down);
  auto out = rig.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->sent, up);
  EXPECT_EQ(out->received, down);
  EXPECT_EQ(rig.traffic().sent.value(), up);
  EXPECT_EQ(rig.traffic().received.value(), down);
}

// A client that reads a little at a time with pauses: its receive buffer, the relay's socket and
// pipe fill, the relay's writes find no room again and again, and nothing is lost or counted twice.
TEST_P(RelayEnds, WaitsForASlowReaderWithoutLosingBytes) {
  const std::uint64_t down = 24ull << 20;
  RelayRig rig;
  rig.start(GetParam());
  std::future<bool> writer = std::async(std::launch::async, [&] { return writePattern(rig.remoteEnd, down, 10); });
  ASSERT_EQ(::shutdown(rig.clientEnd, SHUT_WR), 0);  // nothing to send: only the answer flows
  Received l;
  std::vector<unsigned char> buf(1500);
  for (int reads = 0;; ++reads) {
    // Pauses at first, long and then short, so the backlog reaches the relay's pipe.
    if (reads == 0) std::this_thread::sleep_for(200ms);
    if (reads % 16 == 0 && l.count < (4ull << 20)) std::this_thread::sleep_for(1ms);
    ssize_t got = ::read(rig.clientEnd, buf.data(), buf.size());
    if (got == 0) l.eof = true;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i)
      if (buf[static_cast<std::size_t>(i)] != patternByte(l.count + static_cast<std::uint64_t>(i), 10)) l.intact = false;
    l.count += static_cast<std::uint64_t>(got);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(l.eof);
  EXPECT_TRUE(l.intact);
  EXPECT_EQ(l.count, down);
  auto out = rig.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->received, down);
  EXPECT_EQ(out->sent, 0u);
  EXPECT_EQ(rig.traffic().received.value(), down);
}

// Writes `count` pieces of `size` pattern bytes, each on its own after a short pause, so a relay
// keeping up reads them one by one. Then shuts the sending half.
bool writePaced(int fd, std::size_t size, int count, unsigned seed) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<unsigned char> buf(size);
  std::uint64_t done = 0;
  for (int i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < size; ++k) buf[k] = patternByte(done + k, seed);
    if (::send(fd, buf.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
    done += size;
    std::this_thread::sleep_for(1ms);
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

// Two relays on one loop, each copying small pieces to a receiver that is not reading yet: the
// bytes a full receiver could not take wait with their own connection while the other relay goes
// on reading, and each receiver gets its own stream whole and in order.
TEST(RelayCopy, KeepsWhatAFullReceiverCannotTakeApartFromOtherConnections) {
  const std::size_t piece = 1000;
  const int pieces = 80;  // several times what the shrunken remote leg holds
  asio::io_context loop;
  RelayRig first(&loop), second(&loop);
  for (RelayRig* rig : {&first, &second}) {
    rig->shrinkRemoteLeg();
    rig->start(Wrap::None);
  }
  std::thread runner([&] { loop.run(); });
  std::future<bool> w1 = std::async(std::launch::async, [&] { return writePaced(first.clientEnd, piece, pieces, 21); });
  EXPECT_TRUE(writePaced(second.clientEnd, piece, pieces, 22));
  EXPECT_TRUE(w1.get());
  std::future<Received> r1 = std::async(std::launch::async, [&] { return readPattern(first.remoteEnd, 21); });
  Received r2 = readPattern(second.remoteEnd, 22);
  Received r1got = r1.get();
  for (const Received& r : {r1got, r2}) {
    EXPECT_TRUE(r.eof);
    EXPECT_TRUE(r.intact);
    EXPECT_EQ(r.count, piece * pieces);
  }
  for (RelayRig* rig : {&first, &second}) {
    ASSERT_EQ(::shutdown(rig->remoteEnd, SHUT_WR), 0);
    auto out = rig->outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->sent, piece * pieces);
    EXPECT_EQ(out->received, 0u);
  }
  loop.stop();
  runner.join();
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayEnds, ::testing::Values(Wrap::None, Wrap::Opaque),
                         [](const auto& info) { return info.param == Wrap::None ? "Spliced" : "Buffered"; });

}  // namespace
}  // namespace velmo::node
