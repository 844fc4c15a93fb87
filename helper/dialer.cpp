#include "dialer.h"

#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "ares_resolver.h"
#include "http_head.h"
#include "shadowsocks_stream.h"
#include "socks5_codec.h"
#include "url.h"

namespace velmo::node {

namespace {

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha224Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha224(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::uint8_t replyFor(const ErrorCode& ec) {
  if (ec == asio::error::connection_refused) return socks5::kRepConnectionRefused;
  if (ec == asio::error::network_unreachable) return socks5::kRepNetworkUnreachable;
  if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found) return socks5::kRepHostUnreachable;
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) return socks5::kRepTtlExpired;
  return socks5::kRepGeneralFailure;
}

// Binds a socket to the interface and source address of the binding.
ErrorCode applyBinding(tcp::socket& sock, const NetworkBinding& b, bool v6) {
  ErrorCode ec;
  int fd = sock.native_handle();
  if (!b.device.empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, b.device.c_str(), static_cast<socklen_t>(b.device.size())) != 0) {
      // Without CAP_NET_RAW: SO_BINDTOIFINDEX (unprivileged since Linux 5.7). Not IP_UNICAST_IF:
      // a TCP connect ignores it, so the probe would measure whatever route wins (a VPN's).
      unsigned idx = if_nametoindex(b.device.c_str());
      if (idx == 0) return std::make_error_code(std::errc::no_such_device);
      int i = static_cast<int>(idx);
      if (::setsockopt(fd, SOL_SOCKET, 62 /* SO_BINDTOIFINDEX */, &i, sizeof i) != 0) {
        return lastSystemError();
      }
    }
  }
  const std::string& src = v6 ? b.source6 : b.source4;
  if (!src.empty()) {
    auto addr = asio::ip::make_address(src, ec);
    if (ec) return ec;
    sock.bind(tcp::endpoint(addr, 0), ec);
  }
  return ec;
}

awaitable<ErrorCode> readHead(Stream& s, std::string& data, std::size_t limit, std::size_t& headLen) {
  char buf[4096];
  for (;;) {
    headLen = findHeadEnd(data);
    if (headLen) co_return ErrorCode{};
    if (data.size() >= limit) co_return std::make_error_code(std::errc::message_size);
    auto [ec, n] = co_await s.readSome(asio::buffer(buf, std::min(sizeof buf, limit - data.size())));
    if (ec) co_return ec;
    data.append(buf, n);
  }
}

// Starts a non-blocking connect(2); no error means done or under way (see finishConnect).
ErrorCode beginConnect(tcp::socket& sock, const tcp::endpoint& ep) {
  ErrorCode ec;
  sock.native_non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) return ErrorCode{};
  if (errno == EINPROGRESS || errno == EINTR) return ErrorCode{};
  return lastSystemError();
}

// Asio's connect always waits for the socket to turn writable through the event loop, yet to a
// near peer (loopback, the local network) the handshake is often done by the time connect(2)
// returns; a zero-time poll sees that and saves the trip.
awaitable<ErrorCode> finishConnect(tcp::socket& sock) {
  pollfd ready{sock.native_handle(), POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1 && ready.revents == POLLOUT) co_return ErrorCode{};
  if (ready.revents == 0) {
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, nothrow);
    if (wec) co_return wec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err ? systemError(err) : ErrorCode{};
}

bool timedOut(const DialEnv& env) { return env.watchdog && env.watchdog->expired(); }

// A failed connect's message: a fired watchdog is the reason whatever the socket says.
std::string connectFailure(const DialEnv& env, const std::string& authority, const ErrorCode& ec) {
  return "connect " + authority + ": " + (timedOut(env) ? std::string("timed out") : ec.message());
}

void closeOnExpiry(const DialEnv& env, const std::shared_ptr<TcpStream>& stream) {
  if (!env.watchdog) return;
  std::weak_ptr<TcpStream> weak = stream;
  env.watchdog->onExpire([weak] {
    if (auto s = weak.lock()) s->close();
  });
}

DialResult fault(std::string message) {
  DialResult r;
  r.error = std::move(message);
  r.nodeFault = true;
  r.socksReply = socks5::kRepGeneralFailure;
  return r;
}

awaitable<DialResult> socksHandshake(StreamPtr s, const Outbound& out, const std::string& host, std::uint16_t port) {
  std::string greeting = out.username.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  if (auto ec = co_await s->writeAll(asio::buffer(greeting))) co_return fault("socks proxy: " + ec.message());
  std::string in;
  if (auto ec = co_await readAtLeast(*s, in, 2)) co_return fault("socks proxy: " + ec.message());
  if (in[0] != 5) co_return fault("socks proxy: bad reply");
  if (in[1] == 2 && !out.username.empty()) {
    if (out.username.size() > 255 || out.password.size() > 255) co_return fault("socks proxy: credentials too long");
    std::string auth;
    auth.push_back(1);
    auth.push_back(static_cast<char>(out.username.size()));
    auth += out.username;
    auth.push_back(static_cast<char>(out.password.size()));
    auth += out.password;
    if (auto ec = co_await s->writeAll(asio::buffer(auth))) co_return fault("socks proxy: " + ec.message());
    in.clear();
    if (auto ec = co_await readAtLeast(*s, in, 2)) co_return fault("socks proxy: " + ec.message());
    if (in[1] != 0) co_return fault("socks proxy refused the credentials");
  } else if (in[1] != 0) {
    co_return fault("socks proxy refused the authentication methods");
  }
  std::string addr = encodeSocksAddress(host, port);
  if (addr.empty()) {
    DialResult r;
    r.error = "bad target";
    r.socksReply = socks5::kRepAddressTypeNotSupported;
    co_return r;
  }
  std::string req("\x05\x01\x00", 3);
  req += addr;
  if (auto ec = co_await s->writeAll(asio::buffer(req))) co_return fault("socks proxy: " + ec.message());
  in.clear();
  std::size_t len = 0;
  while ((len = socks5ReplyLength(in)) == 0) {
    if (auto ec = co_await readAtLeast(*s, in, in.size() + 1)) co_return fault("socks proxy: " + ec.message());
  }
  if (len == SIZE_MAX) co_return fault("socks proxy: bad reply");
  if (in[1] != 0) {
    DialResult r;
    r.error = "socks proxy could not reach the target (reply " + std::to_string(static_cast<int>(in[1])) + ")";
    r.socksReply = static_cast<std::uint8_t>(in[1]);
    co_return r;
  }
  DialResult r;
  r.stream = in.size() > len ? std::make_shared<PrefixedStream>(s, in.substr(len)) : s;
  co_return r;
}

awaitable<DialResult> httpConnect(StreamPtr s, const Outbound& out, const std::string& host, std::uint16_t port) {
  std::string authority = authorityOf(host, port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!out.username.empty() || !out.password.empty())
    req += "Proxy-Authorization: Basic " + base64(out.username + ":" + out.password) + "\r\n";
  req += "\r\n";
  if (auto ec = co_await s->writeAll(asio::buffer(req))) co_return fault("http proxy: " + ec.message());
  std::string in;
  std::size_t headLen = 0;
  if (auto ec = co_await readHead(*s, in, 16 * 1024, headLen)) co_return fault("http proxy: " + ec.message());
  auto head = parseResponseHead(std::string_view(in).substr(0, headLen));
  if (!head) co_return fault("http proxy: malformed reply");
  if (head->status == 407 || head->status == 403) co_return fault("http proxy refused: " + std::to_string(head->status));
  if (head->status < 200 || head->status > 299) {
    DialResult r;
    r.error = "http proxy could not reach the target (" + std::to_string(head->status) + ")";
    r.socksReply = socks5::kRepHostUnreachable;
    co_return r;
  }
  DialResult r;
  r.stream = in.size() > headLen ? std::make_shared<PrefixedStream>(s, in.substr(headLen)) : s;
  co_return r;
}

}  // namespace

awaitable<Result<std::shared_ptr<TcpStream>>> connectTcp(const std::string& host, std::uint16_t port,
                                                         const DialEnv& env, std::uint8_t* socksReply) {
  using R = Result<std::shared_ptr<TcpStream>>;
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::address> addresses;
  ErrorCode ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.push_back(literal);
  } else if (env.binding.useAres) {
    auto r = co_await aresResolve(host, env.binding, env.watchdog);
    if (!r) {
      if (socksReply) *socksReply = socks5::kRepHostUnreachable;
      co_return R(makeError(r.error()));
    }
    addresses = std::move(*r);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    if (env.watchdog) {
      std::weak_ptr<tcp::resolver> weak = resolver;
      env.watchdog->onExpire([weak] {
        if (auto r = weak.lock()) r->cancel();
      });
    }
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), nothrow);
    if (rec) {
      if (socksReply) *socksReply = socks5::kRepHostUnreachable;
      co_return R(makeError("resolve " + host + ": " + rec.message()));
    }
    for (const auto& e : results) addresses.push_back(e.endpoint().address());
  }
  std::string lastError = "no address for " + host;
  for (const auto& addr : addresses) {
    auto stream = std::make_shared<TcpStream>(tcp::socket(ex));
    auto& sock = stream->socket();
    tcp::endpoint ep(addr, port);
    sock.open(ep.protocol(), ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    if (auto bec = applyBinding(sock, env.binding, addr.is_v6())) {
      lastError = "bind: " + bec.message();
      if (socksReply) *socksReply = replyFor(bec);
      continue;
    }
    closeOnExpiry(env, stream);
    ErrorCode cec = beginConnect(sock, ep);
    if (!cec) cec = co_await finishConnect(sock);
    if (!cec) {
      sock.set_option(tcp::no_delay(true), ec);
      co_return R(stream);
    }
    if (timedOut(env)) {
      if (socksReply) *socksReply = socks5::kRepTtlExpired;
      co_return R(makeError(connectFailure(env, authorityOf(host, port), cec)));
    }
    lastError = connectFailure(env, authorityOf(addr.to_string(), port), cec);
    if (socksReply) *socksReply = replyFor(cec);
  }
  co_return R(makeError(lastError));
}

std::shared_ptr<TcpStream> startServerConnect(const asio::any_io_executor& ex, const Outbound& out,
                                              const NetworkBinding& binding) {
  if (out.type == OutboundType::Direct) return nullptr;
  ErrorCode ec;
  auto addr = asio::ip::make_address(out.server, ec);
  if (ec) return nullptr;
  auto stream = std::make_shared<TcpStream>(tcp::socket(ex));
  tcp::endpoint ep(addr, out.port);
  stream->socket().open(ep.protocol(), ec);
  if (ec || applyBinding(stream->socket(), binding, addr.is_v6())) return nullptr;
  stream->socket().set_option(tcp::no_delay(true), ec);  // here, off the path to the SOCKS reply
  if (beginConnect(stream->socket(), ep)) return nullptr;
  return stream;
}

awaitable<DialResult> dialVia(const Outbound& out, const std::string& host, std::uint16_t port, const DialEnv& env,
                              std::shared_ptr<TcpStream> started) {
  if (out.type == OutboundType::Direct) {
    DialResult r;
    r.socksReply = socks5::kRepGeneralFailure;
    auto tcp = co_await connectTcp(host, port, env, &r.socksReply);
    if (!tcp) {
      r.error = tcp.error();
      co_return r;
    }
    r.stream = *tcp;
    co_return r;
  }
  Result<std::shared_ptr<TcpStream>> tcp = makeError("not connected");
  if (started) {
    // Completes the connection startServerConnect began.
    closeOnExpiry(env, started);
    ErrorCode ec = co_await finishConnect(started->socket());
    if (ec || timedOut(env)) {
      tcp = makeError(connectFailure(env, authorityOf(out.server, out.port), ec));
    } else {
      tcp = started;
    }
  } else {
    tcp = co_await connectTcp(out.server, out.port, env);
  }
  if (!tcp) co_return fault(std::string(outboundTypeName(out.type)) + " server: " + tcp.error());
  StreamPtr s = *tcp;
  switch (out.type) {
    case OutboundType::Socks: co_return co_await socksHandshake(s, out, host, port);
    case OutboundType::Http: co_return co_await httpConnect(s, out, host, port);
    case OutboundType::Shadowsocks: {
      std::string addr = encodeSocksAddress(host, port);
      if (addr.empty()) co_return fault("bad target");
      // The address leaves with the client's first payload (see ShadowsocksStream).
      DialResult r;
      r.stream = std::make_shared<ShadowsocksStream>(s, out.method, ssMasterKey(out.password, ssKeySize(out.method)),
                                                     std::move(addr));
      co_return r;
    }
    case OutboundType::Trojan: {
      std::string sni = out.serverName.empty() ? out.server : out.serverName;
      auto session = env.sessions ? env.sessions->slot(out.server, out.port, sni, !out.insecure) : nullptr;
      auto tls = co_await TlsStream::connect(s, *env.tls, sni, !out.insecure, std::move(session));
      if (!tls) co_return fault("trojan server: " + tls.error());
      std::string addr = encodeSocksAddress(host, port);
      if (addr.empty()) co_return fault("bad target");
      std::string header = sha224Hex(out.password) + "\r\n\x01" + addr + "\r\n";
      if (auto ec = co_await (*tls)->writeAll(asio::buffer(header))) co_return fault("trojan server: " + ec.message());
      DialResult r;
      r.stream = *tls;
      co_return r;
    }
    case OutboundType::Direct: break;
  }
  co_return fault("unsupported outbound");
}

}  // namespace velmo::node
