#include "proxy_services.h"
#include "relay.h"
#include "socks5_codec.h"

namespace velmo::node {

namespace {
constexpr std::size_t kMaxSocksHandshake = 1024;

// Appends what the client sends until `parse` stops asking for more.
template <class Parse>
awaitable<ParseState> readMessage(Stream& s, std::string& in, Parse parse) {
  char buf[512];
  for (;;) {
    ParseState st = parse();
    if (st != ParseState::Incomplete) co_return st;
    if (in.size() >= kMaxSocksHandshake) co_return ParseState::Invalid;
    auto [ec, n] = co_await s.readSome(asio::buffer(buf));
    if (ec) co_return ParseState::Invalid;
    in.append(buf, n);
  }
}
}  // namespace

awaitable<void> socksSession(tcp::socket socket, ProxyServices& services) {
  // The listener delays and sets up connections (see tunnel_service.cpp): the request is
  // usually there already and TCP_NODELAY is inherited.
  auto client = std::make_shared<TcpStream>(std::move(socket));
  auto wd = Watchdog::start(co_await asio::this_coro::executor, services.timeouts.handshake);
  wd->onExpire([client] { client->close(); });

  std::string in;
  Socks5Greeting greeting;
  if (co_await readMessage(*client, in, [&] { return parseSocks5Greeting(in, greeting); }) != ParseState::Complete) {
    wd->stop();
    client->close();
    co_return;
  }
  if (!greeting.noAuthOffered) {
    co_await client->writeAll(asio::buffer("\x05\xff", 2));
    wd->stop();
    client->close();
    co_return;
  }
  if (co_await client->writeAll(asio::buffer("\x05\x00", 2))) {
    wd->stop();
    client->close();
    co_return;
  }
  // The node's server is known already: its TCP handshake runs while the client answers.
  EarlyConnect early = services.egress->prepare();
  in.erase(0, greeting.consumed);
  Socks5Request req;
  if (co_await readMessage(*client, in, [&] { return parseSocks5Request(in, req); }) != ParseState::Complete) {
    wd->stop();
    client->close();
    co_return;
  }
  std::uint8_t refuse = 0;
  if (req.host.empty()) refuse = socks5::kRepAddressTypeNotSupported;
  else if (req.command != socks5::kCmdConnect) refuse = socks5::kRepCommandNotSupported;
  if (refuse) {
    co_await client->writeAll(asio::buffer(socks5Reply(refuse)));
    wd->stop();
    client->close();
    co_return;
  }
  wd->extend(services.timeouts.dial);
  auto remote = co_await services.egress->dial(req.host, req.port, wd, std::move(early));
  if (!remote.ok()) {
    if (!wd->expired()) co_await client->writeAll(asio::buffer(socks5Reply(remote.socksReply ? remote.socksReply : 1)));
    wd->stop();
    client->close();
    co_return;
  }
  if (co_await client->writeAll(asio::buffer(socks5Reply(socks5::kRepSucceeded)))) {
    wd->stop();
    client->close();
    remote.stream->close();
    co_return;
  }
  in.erase(0, req.consumed);
  StreamPtr clientSide = client;
  if (!in.empty()) clientSide = std::make_shared<PrefixedStream>(client, std::move(in));
  co_await relay(clientSide, remote.stream, wd, services.timeouts.idle, services.traffic);
  wd->stop();
}

}  // namespace velmo::node
