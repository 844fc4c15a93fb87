// What a shadowsocks stream puts on the wire when the client speaks first: the salt, then the
// target address and the start of the payload sealed in one chunk, and nothing more. And what its
// reads give: every whole chunk already received that fits, and a bad chunk's failure after the
// good ones before it.
#include "shadowsocks_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loopback_pair.h"
#include "socks5_codec.h"

namespace velmo::node {
namespace {

struct Opened {
  std::string plain;
  std::size_t chunks = 0;
  bool ok = true;
};

// Decrypts a whole client-to-server stream as a shadowsocks server would.
Opened openStream(const std::string& wire, SsMethod method, const std::vector<std::uint8_t>& master) {
  Opened out;
  std::size_t salt = ssSaltSize(method);
  std::uint8_t subkey[32];
  AeadCipher dec;
  if (wire.size() < salt || !ssSubkey(master, reinterpret_cast<const std::uint8_t*>(wire.data()), salt, subkey) ||
      !dec.init(method, subkey, false))
    return Opened{{}, 0, false};
  const auto* p = reinterpret_cast<const std::uint8_t*>(wire.data());
  std::size_t at = salt;
  while (at < wire.size()) {
    std::uint8_t len[2];
    if (wire.size() - at < 2 + kSsTagSize || !dec.open(p + at, 2, len)) return Opened{{}, 0, false};
    std::size_t n = static_cast<std::size_t>((len[0] << 8) | len[1]);
    at += 2 + kSsTagSize;
    std::string chunk(n, '\0');
    if (wire.size() - at < n + kSsTagSize || !dec.open(p + at, n, reinterpret_cast<std::uint8_t*>(chunk.data())))
      return Opened{{}, 0, false};
    at += n + kSsTagSize;
    out.plain += chunk;
    ++out.chunks;
  }
  return out;
}

struct Case {
  const char* name;
  std::size_t payload;
};

class ShadowsocksOpening : public ::testing::TestWithParam<Case> {};

TEST_P(ShadowsocksOpening, AddressAndFirstPayloadShareAChunk) {
  const std::size_t n = GetParam().payload;
  const SsMethod method = SsMethod::Aes256Gcm;
  const auto master = ssMasterKey("opening", ssKeySize(method));
  const std::string address = encodeSocksAddress("127.0.0.1", 8080);
  std::string payload(n, '\0');
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 1);

  asio::io_context io;
  auto [ours, server] = loopbackPair(io);
  // Room for the whole first write, so the test reads it at once.
  int room = 1 << 20;
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ::setsockopt(ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

  auto stream = std::make_shared<ShadowsocksStream>(std::make_shared<TcpStream>(std::move(ours)), method, master,
                                                    address);
  ErrorCode written = asio::error::would_block;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { written = co_await stream->writeAll(asio::buffer(payload)); }, asio::detached);
  io.run();
  ASSERT_FALSE(written) << written.message();

  const std::size_t body = address.size() + n;
  const std::size_t chunks = (body + kSsMaxPayload - 1) / kSsMaxPayload;
  const std::size_t expected = ssSaltSize(method) + body + chunks * (2 + 2 * kSsTagSize);
  std::string wire(expected + 64, '\0');
  ssize_t got = ::recv(server.native_handle(), wire.data(), wire.size(), MSG_DONTWAIT);
  ASSERT_EQ(got, static_cast<ssize_t>(expected));
  wire.resize(static_cast<std::size_t>(got));

  Opened opened = openStream(wire, method, master);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.chunks, chunks);
  EXPECT_EQ(opened.plain, address + payload);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShadowsocksOpening,
    ::testing::Values(Case{"OneByte", 1}, Case{"FillsTheFirstChunk", kSsMaxPayload - 7},
                      Case{"OneOverTheFirstChunk", kSsMaxPayload - 6}, Case{"SeveralChunks", 40000}),
    [](const auto& info) { return std::string(info.param.name); });

// Seals `chunks` as a shadowsocks server's stream to its client: the salt, then each chunk.
std::string sealStream(const std::vector<std::string>& chunks, SsMethod method, const std::vector<std::uint8_t>& master) {
  std::string wire(ssSaltSize(method), '\x5a');
  std::uint8_t subkey[32];
  AeadCipher enc;
  if (!ssSubkey(master, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), subkey) ||
      !enc.init(method, subkey, true))
    return {};
  for (const std::string& chunk : chunks) {
    std::uint8_t len[2] = {static_cast<std::uint8_t>(chunk.size() >> 8), static_cast<std::uint8_t>(chunk.size() & 0xff)};
    std::string sealed(2 + kSsTagSize + chunk.size() + kSsTagSize, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
    if (!enc.seal(len, 2, out) ||
        !enc.seal(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(), out + 2 + kSsTagSize))
      return {};
    wire += sealed;
  }
  return wire;
}

// Five chunks of 1,000 bytes, all received before the client reads (and the server's end after
// them), read into buffers of a given size.
TEST(ShadowsocksReads, OneReadTakesTheWholeChunksThatArrivedAsFarAsTheyFit) {
  struct Case {
    const char* name;
    std::size_t buffer;
    int corrupt;  // the chunk whose last byte is changed on the wire, -1 none
    int cutAfterLength;  // the chunk after whose sealed length the server's stream ends, -1 none
    std::vector<std::size_t> reads;  // the bytes each read gives
    ErrorCode end;
  } cases[] = {
      {"all at once", 64 * 1024, -1, -1, {5000}, asio::error::eof},
      {"as many whole as fit", 2500, -1, -1, {2000, 2000, 1000}, asio::error::eof},
      {"a buffer smaller than a chunk", 600, -1, -1, {600, 400, 600, 400, 600, 400, 600, 400, 600, 400},
       asio::error::eof},
      {"the good chunks before a bad one", 64 * 1024, 2, -1, {2000}, std::make_error_code(std::errc::protocol_error)},
      // A truncated stream, not a clean end, though no byte of the payload came.
      {"the end after a chunk's length", 64 * 1024, -1, 2, {2000}, std::make_error_code(std::errc::protocol_error)},
      {"the same, read chunk by chunk", 1000, -1, 2, {1000, 1000}, std::make_error_code(std::errc::protocol_error)},
  };
  const SsMethod method = SsMethod::Aes256Gcm;
  const auto master = ssMasterKey("reads", ssKeySize(method));
  std::vector<std::string> chunks;
  std::string all;
  for (int i = 0; i < 5; ++i) {
    std::string chunk(1000, '\0');
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>(i * 31 + j * 7);
    chunks.push_back(chunk);
    all += chunk;
  }
  const std::string sealed = sealStream(chunks, method, master);
  ASSERT_FALSE(sealed.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = sealed;
    const std::size_t sealedChunk = 1000 + 2 + 2 * kSsTagSize;
    if (c.corrupt >= 0) {
      const std::size_t chunkEnd = ssSaltSize(method) + (c.corrupt + 1) * sealedChunk;
      wire[chunkEnd - 1] = static_cast<char>(wire[chunkEnd - 1] ^ 1);
    }
    if (c.cutAfterLength >= 0) wire.resize(ssSaltSize(method) + c.cutAfterLength * sealedChunk + 2 + kSsTagSize);
    asio::io_context io;
    auto [ours, server] = loopbackPair(io);
    ASSERT_EQ(asio::write(server, asio::buffer(wire)), wire.size());
    server.shutdown(tcp::socket::shutdown_send);
    auto stream = std::make_shared<ShadowsocksStream>(std::make_shared<TcpStream>(std::move(ours)), method, master);
    std::vector<std::size_t> reads;
    std::string got;
    ErrorCode end;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          std::vector<char> buf(c.buffer);
          for (int i = 0; i < 50; ++i) {  // more than any case needs
            auto [ec, n] = co_await stream->readSome(asio::buffer(buf));
            if (ec) {
              end = ec;
              co_return;
            }
            reads.push_back(n);
            got.append(buf.data(), n);
          }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(got, all.substr(0, got.size()));
    EXPECT_EQ(end, c.end) << end.message();
  }
}

}  // namespace
}  // namespace velmo::node
