// What a shadowsocks stream puts on the wire when the client speaks first: the salt, then the
// target address and the start of the payload sealed in one chunk, and nothing more.
#include "shadowsocks_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(io);
  ours.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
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

}  // namespace
}  // namespace velmo::node
