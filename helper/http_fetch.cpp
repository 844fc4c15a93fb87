#include "http_fetch.h"

namespace velmo::node {

namespace {

awaitable<Result<int>> requestStatus(StreamPtr stream, const Url& url) {
  std::uint16_t defaultPort = url.scheme == "https" ? 443 : 80;
  std::string host = url.port == defaultPort ? (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host)
                                             : authorityOf(url.host, url.port);
  std::string req = "GET " + url.pathAndQuery + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: velmo-node\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (auto ec = co_await stream->writeAll(asio::buffer(req))) co_return Result<int>(makeError("request: " + ec.message()));
  std::string in;
  char buf[2048];
  while (in.find('\n') == std::string::npos) {
    if (in.size() > 4096) co_return Result<int>(makeError("malformed response"));
    auto [ec, n] = co_await stream->readSome(asio::buffer(buf));
    if (ec) co_return Result<int>(makeError(ec == asio::error::eof ? "connection closed" : "response: " + ec.message()));
    in.append(buf, n);
  }
  if (in.size() < 12 || in.compare(0, 7, "HTTP/1.") != 0 || in[8] != ' ') co_return Result<int>(makeError("malformed response"));
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (in[i] < '0' || in[i] > '9') co_return Result<int>(makeError("malformed response"));
    status = status * 10 + (in[i] - '0');
  }
  co_return Result<int>(status);
}

}  // namespace

awaitable<Result<int>> fetchStatus(StreamPtr stream, const Url& url, const TlsContexts& tls,
                                   std::shared_ptr<TlsSession> session) {
  if (url.scheme != "https") co_return co_await requestStatus(std::move(stream), url);
  auto t = co_await TlsStream::connect(stream, tls, url.host, true, session);
  if (!t) {
    if (session) session->clear();
    co_return Result<int>(makeError(t.error()));
  }
  auto status = co_await requestStatus(*t, url);
  if (!status && session) session->clear();
  co_return status;
}

}  // namespace velmo::node
