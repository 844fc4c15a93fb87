#include "chunked_scanner.h"
#include "http_head.h"
#include "proxy_services.h"
#include "relay.h"
#include "url.h"

namespace velmo::node {

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

std::string simpleResponse(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\nProxy-Agent: velmo-node\r\n\r\n";
}

std::string serializeRequest(const RequestHead& req, const std::string& path, const std::string& host) {
  std::string out = req.method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& h : req.headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

std::string serializeResponse(const ResponseHead& resp, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
  for (const auto& h : resp.headers) out += h.name + ": " + h.value + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

class HttpSession {
 public:
  HttpSession(std::shared_ptr<TcpStream> client, ProxyServices& services, WatchdogPtr wd)
      : client_(std::move(client)), svc_(services), wd_(std::move(wd)), buf_(new char[kBuffer]) {}

  awaitable<void> run() {
    for (;;) {
      auto head = co_await readRequestHead();
      if (!head) break;
      if (equalsIgnoreCase(head->method, "CONNECT")) {
        co_await handleConnect(*head);
        break;
      }
      if (!co_await handleForward(*head)) break;
    }
    if (origin_) origin_->close();
    client_->close();
  }

 private:
  // Sends a final error response. The client may still be sending; closing with unread input
  // would reset the connection and could destroy the response before the client reads it.
  awaitable<void> reply(const std::string& text) {
    if (co_await client_->writeAll(asio::buffer(text))) co_return;
    client_->shutdownWrite();
    wd_->extend(std::chrono::seconds(2));
    for (std::size_t drained = 0; drained < 1024 * 1024;) {
      auto [ec, n] = co_await client_->readSome(asio::buffer(buf_.get(), kBuffer));
      if (ec) break;
      drained += n;
    }
  }

  awaitable<std::optional<RequestHead>> readRequestHead() {
    // Waiting for the next request may take the idle time; once it has begun, the head must
    // arrive within the handshake time.
    wd_->extend(in_.empty() && served_ > 0 ? svc_.timeouts.idle : svc_.timeouts.handshake);
    ++served_;
    for (;;) {
      while (in_.size() >= 2 && in_[0] == '\r' && in_[1] == '\n') in_.erase(0, 2);
      while (!in_.empty() && in_[0] == '\n') in_.erase(0, 1);
      std::size_t headLen = findHeadEnd(in_);
      if (headLen) {
        auto req = parseRequestHead(std::string_view(in_).substr(0, headLen));
        if (!req) {
          co_await reply(simpleResponse(400, "Bad Request"));
          co_return std::nullopt;
        }
        in_.erase(0, headLen);
        co_return req;
      }
      if (in_.size() >= kMaxRequestHead) {
        co_await reply(simpleResponse(431, "Request Header Fields Too Large"));
        co_return std::nullopt;
      }
      auto [ec, n] = co_await client_->readSome(asio::buffer(buf_.get(), std::min(kBuffer, kMaxRequestHead + 4 - in_.size())));
      if (ec) co_return std::nullopt;
      if (in_.empty()) wd_->extend(svc_.timeouts.handshake);
      in_.append(buf_.get(), n);
    }
  }

  awaitable<void> handleConnect(const RequestHead& req) {
    std::string host;
    std::uint16_t port = 0;
    if (!splitAuthority(req.target, host, port, 443)) {
      co_await reply(simpleResponse(400, "Bad Request"));
      co_return;
    }
    wd_->extend(svc_.timeouts.dial);
    auto remote = co_await svc_.egress->dial(host, port, wd_);
    if (!remote.ok()) {
      if (!wd_->expired()) co_await reply(simpleResponse(502, "Bad Gateway"));
      co_return;
    }
    if (co_await client_->writeAll(asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")))) {
      remote.stream->close();
      co_return;
    }
    StreamPtr clientSide = client_;
    if (!in_.empty()) clientSide = std::make_shared<PrefixedStream>(client_, std::move(in_));
    in_.clear();
    co_await relay(clientSide, remote.stream, wd_, svc_.timeouts.idle, svc_.traffic);
  }

  // Moves one message body from `from` (after the bytes already in `pending`) to `to`. Bytes
  // read past the end of the body stay in `pending`.
  awaitable<bool> forwardBody(Stream& from, std::string& pending, Stream& to, BodyFraming framing,
                              TrafficCount* counter) {
    if (framing.kind == BodyKind::None) co_return true;
    if (framing.kind == BodyKind::Length) {
      std::uint64_t left = framing.length;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending.size()));
      if (take > 0) {
        if (co_await to.writeAll(asio::buffer(pending.data(), take))) co_return false;
        pending.erase(0, take);
        left -= take;
        *counter += take;
      }
      while (left > 0) {
        auto [ec, n] = co_await from.readSome(asio::buffer(buf_.get(), std::min<std::uint64_t>(kBuffer, left)));
        if (ec) co_return false;
        wd_->extend(svc_.timeouts.idle);
        if (co_await to.writeAll(asio::buffer(buf_.get(), n))) co_return false;
        left -= n;
        *counter += n;
      }
      co_return true;
    }
    if (framing.kind == BodyKind::Chunked) {
      ChunkedScanner scanner;
      if (!pending.empty()) {
        std::size_t used = scanner.feed(pending);
        if (scanner.failed()) co_return false;
        if (co_await to.writeAll(asio::buffer(pending.data(), used))) co_return false;
        pending.erase(0, used);
        *counter += used;
      }
      while (!scanner.done()) {
        auto [ec, n] = co_await from.readSome(asio::buffer(buf_.get(), kBuffer));
        if (ec) co_return false;
        wd_->extend(svc_.timeouts.idle);
        std::size_t used = scanner.feed(std::string_view(buf_.get(), n));
        if (scanner.failed()) co_return false;
        if (co_await to.writeAll(asio::buffer(buf_.get(), used))) co_return false;
        *counter += used;
        if (used < n) pending.append(buf_.get() + used, n - used);
      }
      co_return true;
    }
    // Until the sender closes.
    if (!pending.empty()) {
      if (co_await to.writeAll(asio::buffer(pending))) co_return false;
      *counter += pending.size();
      pending.clear();
    }
    for (;;) {
      auto [ec, n] = co_await from.readSome(asio::buffer(buf_.get(), kBuffer));
      if (ec) co_return ec == asio::error::eof;
      wd_->extend(svc_.timeouts.idle);
      if (co_await to.writeAll(asio::buffer(buf_.get(), n))) co_return false;
      *counter += n;
    }
  }

  awaitable<std::optional<ResponseHead>> readResponseHead(std::size_t& bytesSeen) {
    for (;;) {
      std::size_t headLen = findHeadEnd(originIn_);
      if (headLen) {
        auto resp = parseResponseHead(std::string_view(originIn_).substr(0, headLen));
        originIn_.erase(0, headLen);
        co_return resp;
      }
      if (originIn_.size() >= kMaxResponseHead) co_return std::nullopt;
      auto [ec, n] = co_await origin_->readSome(asio::buffer(buf_.get(), kBuffer));
      if (ec) co_return std::nullopt;
      wd_->extend(svc_.timeouts.idle);
      bytesSeen += n;
      originIn_.append(buf_.get(), n);
    }
  }

  awaitable<bool> openOrigin(const std::string& host, std::uint16_t port) {
    std::string key = authorityOf(host, port);
    if (origin_ && originReusable_ && key == originKey_) co_return true;
    if (origin_) origin_->close();
    origin_.reset();
    originIn_.clear();
    wd_->extend(svc_.timeouts.dial);
    auto remote = co_await svc_.egress->dial(host, port, wd_);
    if (!remote.ok()) co_return false;
    origin_ = remote.stream;
    originKey_ = key;
    originReusable_ = true;
    co_return true;
  }

  // Returns whether the client connection stays open for another request.
  awaitable<bool> handleForward(RequestHead req) {
    if (!startsWithIgnoreCase(req.target, "http://")) {
      co_await reply(simpleResponse(400, "Bad Request"));
      co_return false;
    }
    auto url = parseUrl(req.target);
    auto framing = requestFraming(req);
    if (!url || !framing) {
      co_await reply(simpleResponse(400, "Bad Request"));
      co_return false;
    }
    bool clientKeepAlive = req.minorVersion == 1
                               ? !headerHasToken(req.headers, "Connection", "close") &&
                                     !headerHasToken(req.headers, "Proxy-Connection", "close")
                               : headerHasToken(req.headers, "Connection", "keep-alive") ||
                                     headerHasToken(req.headers, "Proxy-Connection", "keep-alive");
    // We answer "100 Continue" ourselves, so the origin never waits on a body the client holds back.
    bool expectContinue = headerHasToken(req.headers, "Expect", "100-continue");
    removeHopByHop(req.headers);
    std::erase_if(req.headers, [&](const HeaderField& h) {
      return equalsIgnoreCase(h.name, "Host") || (expectContinue && equalsIgnoreCase(h.name, "Expect"));
    });
    std::string hostHeader = url->port == 80 ? (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host)
                                             : authorityOf(url->host, url->port);
    std::string head = serializeRequest(req, url->pathAndQuery, hostHeader);

    std::optional<ResponseHead> resp;
    for (int attempt = 0; attempt < 2 && !resp; ++attempt) {
      bool reused = origin_ && originReusable_ && originKey_ == authorityOf(url->host, url->port);
      if (!co_await openOrigin(url->host, url->port)) {
        if (!wd_->expired()) co_await reply(simpleResponse(502, "Bad Gateway"));
        co_return false;
      }
      wd_->extend(svc_.timeouts.idle);
      bool wrote = !co_await origin_->writeAll(asio::buffer(head));
      if (wrote) svc_.traffic->sent += head.size();
      if (wrote && attempt == 0 && expectContinue)
        co_await client_->writeAll(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
      if (wrote && !co_await forwardBody(*client_, in_, *origin_, *framing, &svc_.traffic->sent)) {
        // An origin may refuse a body early and close; its answer is still worth passing on,
        // but the rest of the client's body is lost, so the connection ends after it.
        clientKeepAlive = false;
        wd_->extend(svc_.timeouts.handshake);
      }
      std::size_t seen = 0;
      if (wrote) {
        for (;;) {
          resp = co_await readResponseHead(seen);
          if (!resp || resp->status < 100 || resp->status >= 200 || resp->status == 101) break;
          if (resp->status != 100 || !expectContinue) {
            removeHopByHop(resp->headers);
            co_await client_->writeAll(asio::buffer(serializeResponse(*resp, true)));
          }
          resp.reset();
        }
      }
      if (resp) break;
      // A kept-alive origin connection may have been closed by the origin meanwhile: retry once
      // on a fresh one when nothing of the request body had to be sent.
      originReusable_ = false;
      if (!(reused && seen == 0 && framing->kind == BodyKind::None)) {
        co_await reply(simpleResponse(502, "Bad Gateway"));
        co_return false;
      }
    }
    if (!resp || resp->status == 101) {
      co_await reply(simpleResponse(502, "Bad Gateway"));
      co_return false;
    }
    auto rframing = responseFraming(*resp, req.method);
    if (!rframing) {
      co_await reply(simpleResponse(502, "Bad Gateway"));
      co_return false;
    }
    bool originKeepAlive = resp->minorVersion == 1 ? !headerHasToken(resp->headers, "Connection", "close")
                                                   : headerHasToken(resp->headers, "Connection", "keep-alive");
    originReusable_ = originKeepAlive && rframing->kind != BodyKind::UntilClose;
    bool keep = clientKeepAlive && rframing->kind != BodyKind::UntilClose;
    removeHopByHop(resp->headers);
    normalizeResponseLength(resp->headers, *rframing);
    std::string rhead = serializeResponse(*resp, keep);
    if (co_await client_->writeAll(asio::buffer(rhead))) co_return false;
    svc_.traffic->received += rhead.size();
    if (!co_await forwardBody(*origin_, originIn_, *client_, *rframing, &svc_.traffic->received)) co_return false;
    if (!originIn_.empty()) originReusable_ = false;
    co_return keep;
  }

  std::shared_ptr<TcpStream> client_;
  ProxyServices& svc_;
  WatchdogPtr wd_;
  std::unique_ptr<char[]> buf_;
  std::string in_;
  StreamPtr origin_;
  std::string originKey_;
  bool originReusable_ = false;
  std::string originIn_;
  std::size_t served_ = 0;
};

}  // namespace

awaitable<void> httpSession(tcp::socket socket, ProxyServices& services) {
  // The listener delays and sets up connections (see tunnel_service.cpp): the request is
  // usually there already and TCP_NODELAY is inherited.
  auto client = std::make_shared<TcpStream>(std::move(socket));
  auto wd = Watchdog::start(co_await asio::this_coro::executor, services.timeouts.handshake);
  wd->onExpire([client] { client->close(); });
  {
    HttpSession session(client, services, wd);
    co_await session.run();
  }
  wd->stop();
}

}  // namespace velmo::node
