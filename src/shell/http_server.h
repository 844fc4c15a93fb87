// A small HTTP/1.1 server for the loopback shell, on one Asio thread. It exists because the
// page's own calls must stay answered while other local programs misbehave: every request
// head has a deadline and a size and line limit, bodies are sized and capped, and a slow or
// silent client holds a socket, never a thread. Handlers run on a small pool and answer
// through an HttpExchange, from any thread, whenever they are ready.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmo {

struct HttpLimits {
  std::chrono::milliseconds headDeadline{5000};  // from the first wait for a head to its end
  std::chrono::milliseconds bodyDeadline{10000};
  size_t headBytes = 16 * 1024;
  size_t headLines = 100;
  size_t bodyBytes = 1 << 20;
  size_t connections = 256;  // beyond this the oldest connection still sending its head goes
  size_t streamBacklog = 1 << 20;  // bytes queued to a stream that does not read, then closed
};

struct ServerRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::string body;
  std::string peer;  // the client's address, e.g. "127.0.0.1"

  // The first header or query value of that name.
  std::optional<std::string> header(std::string_view lowerName) const;
  std::optional<std::string> param(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An open response without a length (an event stream): bytes go out in write order until
// either side closes it.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // False once the stream is closed or the client has gone.
  virtual bool write(std::string bytes) = 0;
  virtual void close() = 0;
  virtual bool open() const = 0;
};

// One request's answer, given once from any thread. Dropping it unanswered closes the
// connection.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual void reply(ServerResponse response) = 0;
  // Sends the head of a response that stays open, with `heartbeat` written after each
  // `interval` without other output (so a vanished client is noticed).
  virtual std::shared_ptr<HttpStream> stream(ServerResponse head, std::string heartbeat,
                                             std::chrono::milliseconds interval) = 0;
};

using HttpHandler =
    std::function<void(const ServerRequest& request, std::shared_ptr<HttpExchange> exchange)>;

class HttpServer {
 public:
  HttpServer(HttpLimits limits, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and starts serving; returns the port.
  Result<int> start(int port);
  // Closes the listener and every connection and waits for the threads. Answers given later
  // are dropped.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace velmo
