/*
 * Serves HTTP/1.x on the loopback address with one io thread, which runs the sockets, and a small
 * pool that runs the handler. acceptLoop() starts a serve() coroutine per connection; it reads and
 * checks one request, then passes it to the pool with an Exchange. The answer comes back through
 * the Exchange as work for the io thread: a reply is written and may lead to the next serve(), a
 * stream stays open until one side ends it. Connection state is changed on the io thread, so it
 * needs no locks.
 */
#include "shell/http_server.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <deque>
#include <list>
#include <thread>

#include "common/thread_name.h"

namespace velmo {

namespace {

using asio::awaitable;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Handlers only decode and hand work on (bound calls answer later), so a few threads suffice.
constexpr int kHandlerThreads = 4;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes "%41" to 4 * 16 + 1 = 65, "A". An escape that is cut short or has a bad digit stays as
// text, so "%4" and "%zz" come out unchanged. `plusIsSpace` is for query strings; in a path a plus
// is a plain character.
std::string percentDecoded(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// `length` < 0: no Content-Length (a stream ended by closing).
std::string responseHead(const ServerResponse& r, long long length, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (length >= 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

std::string plainAnswer(int status) {
  ServerResponse r;
  r.status = status;
  r.contentType = "text/plain";
  r.body = reasonPhrase(status);
  return responseHead(r, static_cast<long long>(r.body.size()), false) + r.body;
}

// Where the head ends (just past its blank line), or npos. Bare LF line ends count too.
size_t headEnd(const std::string& buf, size_t from) {
  for (size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i >= 1 && buf[i - 1] == '\n') return i + 1;
    if (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n') return i + 1;
  }
  return std::string::npos;
}

enum class HeadFault { none, malformed, tooManyLines };

// Parses "METHOD TARGET HTTP/1.x" and the header lines of `head` (which ends in a blank line).
HeadFault parseHead(std::string_view head, size_t maxLines, ServerRequest& req, bool& http11) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) break;
    // The request line counts too: with `maxLines` 10, nine headers fit.
    if (lines.size() >= maxLines) return HeadFault::tooManyLines;
    lines.push_back(line);
  }
  if (lines.empty()) return HeadFault::malformed;
  std::string_view first = lines.front();
  size_t s1 = first.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || first.find(' ', s2 + 1) != std::string_view::npos) {
    return HeadFault::malformed;
  }
  req.method = std::string(first.substr(0, s1));
  req.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  std::string_view version = first.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadFault::malformed;
  http11 = version == "HTTP/1.1";
  if (req.method.empty() || req.target.empty() || req.target.front() != '/') {
    return HeadFault::malformed;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // Folded continuation lines and names with spaces are how requests get smuggled.
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' ||
        line.front() == '\t') {
      return HeadFault::malformed;
    }
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return HeadFault::malformed;
    // Names are stored in lower case; the lookups in header() and contentLength() depend on it.
    // Repeated headers stay separate entries in arrival order.
    req.headers.emplace_back(lowerAscii(name), std::string(trimmed(line.substr(colon + 1))));
  }
  // For "/a%20b?x=1&y" the path becomes "/a b" and the query holds x with "1" and y with an empty
  // value. The split comes before the decoding, so an escaped "?", "&" or "=" stays part of the
  // text around it. `req.target` keeps the raw form.
  std::string_view target = req.target;
  size_t q = target.find('?');
  req.path = percentDecoded(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    size_t at = 0;
    while (at <= query.size()) {
      size_t amp = query.find('&', at);
      if (amp == std::string_view::npos) amp = query.size();
      std::string_view part = query.substr(at, amp - at);
      if (!part.empty()) {
        size_t eq = part.find('=');
        req.query.emplace_back(percentDecoded(part.substr(0, eq), true),
                               eq == std::string_view::npos
                                   ? std::string()
                                   : percentDecoded(part.substr(eq + 1), true));
      }
      at = amp + 1;
    }
  }
  return HeadFault::none;
}

// A Content-Length of digits only; several must agree.
std::optional<unsigned long long> contentLength(const ServerRequest& req, bool& bad) {
  std::optional<unsigned long long> out;
  for (const auto& [name, value] : req.headers) {
    if (name != "content-length") continue;
    // Eighteen digits stay below 10^18, which fits 64 bits, so stoull() cannot overflow and throw.
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      bad = true;
      return std::nullopt;
    }
    unsigned long long n = std::stoull(value);
    // Values are compared as numbers, so "7" and "007" agree. Differing lengths would leave it
    // unclear where the body ends and the next request starts.
    if (out && *out != n) {
      bad = true;
      return std::nullopt;
    }
    out = n;
  }
  return out;
}

}  // namespace

// The first match wins. `lowerName` has to be lower case, as the stored names are.
std::optional<std::string> ServerRequest::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

std::optional<std::string> ServerRequest::param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

namespace {
struct Conn;
}  // namespace

// Shared by the server, the Exchanges and the Streams, so one that a handler keeps after the
// server is gone still has an io context to post to.
struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  HttpLimits limits;
  HttpHandler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::thread_pool pool{kHandlerThreads};
  std::thread thread;
  std::list<std::weak_ptr<Conn>> conns;  // in accept order; io thread only
  bool stopped = false;                  // io thread only
};

namespace {

using Core = HttpServer::Core;

// A connection goes from head, through body if more bytes are awaited, to handling, then back to
// head for the next request or on to streaming. closed is final. makeRoom() drops live connections
// in head and body only.
enum class Phase { head, body, handling, streaming, closed };

// One client connection. It refers to the Core without owning it, so whoever keeps a Conn outside
// the io context's own work has to keep the Core as well, as Exchange does.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Core& c, tcp::socket s) : core(c), socket(std::move(s)), timer(c.io), beat(c.io) {}

  Core& core;
  tcp::socket socket;
  asio::steady_timer timer;  // the deadline of what is being read or written
  asio::steady_timer beat;   // a stream's heartbeat
  std::string buf;           // received and not yet used
  std::string peer;
  Phase phase = Phase::head;
  // Stream output, in order.
  std::deque<std::string> out;
  size_t outBytes = 0;
  bool writing = false;
  std::string heartbeat;
  std::chrono::milliseconds interval{0};
  std::shared_ptr<std::atomic<bool>> streamOpen;

  // The socket closes when the deadline passes first; the read or write in progress ends.
  void armDeadline(std::chrono::milliseconds d) {
    // A new expiry cancels the wait before it, which then ends with an error and does nothing. The
    // weak pointer keeps the timer from holding the connection alive.
    timer.expires_after(d);
    timer.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  // Runs on the io thread. Several paths may reach it for the same connection, and the phase test
  // makes later calls do nothing. Clearing `streamOpen` makes the next Stream::write() return
  // false.
  void close() {
    if (phase == Phase::closed) return;
    phase = Phase::closed;
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    timer.cancel();
    beat.cancel();
    if (streamOpen) streamOpen->store(false);
    out.clear();
    outBytes = 0;
  }
};

awaitable<void> serve(std::shared_ptr<Conn> c);

// Answers a request that will not be handled and closes, letting the client read the answer
// before the socket goes (closing with unread input would reset the connection).
awaitable<void> refuse(std::shared_ptr<Conn> c, int status) {
  std::string answer = plainAnswer(status);
  // Covers writing and draining together: a client that keeps sending is cut off after two seconds
  // or about 64 KiB, whichever comes first.
  c->armDeadline(std::chrono::seconds(2));
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(answer), nothrow);
  (void)n;
  if (!ec) {
    std::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    for (size_t drained = 0; drained < 64 * 1024;) {
      auto [rec, got] = co_await c->socket.async_read_some(asio::buffer(sink), nothrow);
      if (rec) break;
      drained += got;
    }
  }
  c->close();
}

// Sends a finished reply, then closes or serves the next request. Nesting does not build up over
// many requests: serve() returns once it has handed the request on, and the next reply starts a
// coroutine of its own.
awaitable<void> writeReply(std::shared_ptr<Conn> c, std::string bytes, bool keepAlive) {
  if (c->phase == Phase::closed) co_return;
  c->armDeadline(c->core.limits.bodyDeadline);
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(bytes), nothrow);
  (void)n;
  if (ec || !keepAlive || c->core.stopped) {
    c->close();
    co_return;
  }
  c->phase = Phase::head;
  co_await serve(c);
}

void pumpStream(const std::shared_ptr<Conn>& c);

// Queues the heartbeat only when nothing else is queued, then sets the timer again. An empty text
// or an interval of zero or less means no heartbeat.
void armHeartbeat(const std::shared_ptr<Conn>& c) {
  if (c->interval.count() <= 0 || c->heartbeat.empty()) return;
  c->beat.expires_after(c->interval);
  c->beat.async_wait([weak = std::weak_ptr<Conn>(c)](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->phase != Phase::streaming) return;
    if (self->out.empty()) {
      self->out.push_back(self->heartbeat);
      self->outBytes += self->heartbeat.size();
      pumpStream(self);
    }
    armHeartbeat(self);
  });
}

void pumpStream(const std::shared_ptr<Conn>& c) {
  if (c->writing || c->out.empty() || c->phase != Phase::streaming) return;
  c->writing = true;
  // The shared string keeps the bytes in place until the write has finished, since asio::buffer()
  // only points at them.
  auto chunk = std::make_shared<std::string>(std::move(c->out.front()));
  c->out.pop_front();
  asio::async_write(c->socket, asio::buffer(*chunk),
                    [c, chunk](std::error_code ec, size_t) {
                      c->writing = false;
                      // close() may have set the count to 0 meanwhile; min() then subtracts 0
                      // instead of wrapping the unsigned value round.
                      c->outBytes -= std::min(c->outBytes, chunk->size());
                      if (ec) {
                        c->close();
                        return;
                      }
                      pumpStream(c);
                    });
}

// A streaming client sends nothing more; its end (or any input) is noticed here.
awaitable<void> watchStreamPeer(std::shared_ptr<Conn> c) {
  char sink[1024];
  for (;;) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink), nothrow);
    (void)n;
    if (ec) break;
  }
  c->close();
}

// The right to answer one request, usable from other threads. reply(), stream() and the destructor
// each claim `answered_` with an atomic exchange, so the first wins and later ones leave the
// connection alone.
class Exchange : public HttpExchange {
 public:
  Exchange(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn, bool keepAlive)
      : core_(std::move(core)), conn_(std::move(conn)), keepAlive_(keepAlive) {}

  // A handler that drops the exchange without answering would leave the connection in the handling
  // phase, which has no deadline, so it is closed here.
  ~Exchange() override {
    if (answered_.exchange(true)) return;
    asio::post(core_->io, [c = conn_] { c->close(); });
  }

  void reply(ServerResponse r) override {
    if (answered_.exchange(true)) return;
    std::string bytes = responseHead(r, static_cast<long long>(r.body.size()), keepAlive_);
    bytes += r.body;
    asio::co_spawn(core_->io, writeReply(conn_, std::move(bytes), keepAlive_), asio::detached);
  }

  std::shared_ptr<HttpStream> stream(ServerResponse head, std::string heartbeat,
                                     std::chrono::milliseconds interval) override;

 private:
  // Declared first so the connection, whose socket belongs to the core, goes first.
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  bool keepAlive_;
  std::atomic<bool> answered_{false};
};

// The writer's end of a stream. The weak pointer lets the connection go away while the owner still
// keeps the Stream; `open_` is shared with the Conn, so both sides see the end.
class Stream : public HttpStream {
 public:
  Stream(std::shared_ptr<Core> core, std::weak_ptr<Conn> conn,
         std::shared_ptr<std::atomic<bool>> open)
      : core_(std::move(core)), conn_(std::move(conn)), open_(std::move(open)) {}

  // True means the bytes were accepted for sending, not that they arrived. The flag is a quick
  // test on the caller's thread; the phase is tested again on the io thread, as the connection may
  // have closed in between.
  bool write(std::string bytes) override {
    if (!open_->load()) return false;
    asio::post(core_->io, [weak = conn_, bytes = std::move(bytes)]() mutable {
      auto c = weak.lock();
      if (!c || c->phase != Phase::streaming) return;
      c->outBytes += bytes.size();
      c->out.push_back(std::move(bytes));
      // A client that stops reading is closed instead of growing our memory.
      if (c->outBytes > c->core.limits.streamBacklog) {
        c->close();
        return;
      }
      pumpStream(c);
    });
    return true;
  }

  void close() override {
    open_->store(false);
    asio::post(core_->io, [weak = conn_] {
      if (auto c = weak.lock()) c->close();
    });
  }

  bool open() const override { return open_->load(); }

 private:
  std::shared_ptr<Core> core_;
  std::weak_ptr<Conn> conn_;
  std::shared_ptr<std::atomic<bool>> open_;
};

std::shared_ptr<HttpStream> Exchange::stream(ServerResponse head, std::string heartbeat,
                                             std::chrono::milliseconds interval) {
  // If the request was already answered the flag starts as false, and the caller gets a closed
  // Stream rather than null.
  auto open = std::make_shared<std::atomic<bool>>(!answered_.exchange(true));
  auto s = std::make_shared<Stream>(core_, conn_, open);
  if (!open->load()) return s;
  // Posted before the Stream is returned, so the phase is streaming by the time the caller's first
  // write() is looked at. The length of -1 leaves out Content-Length.
  asio::post(core_->io, [c = conn_, open, bytes = responseHead(head, -1, false),
                         heartbeat = std::move(heartbeat), interval]() mutable {
    if (c->phase == Phase::closed) {
      open->store(false);
      return;
    }
    c->timer.cancel();
    c->phase = Phase::streaming;
    c->streamOpen = open;
    c->heartbeat = std::move(heartbeat);
    c->interval = interval;
    c->outBytes += bytes.size();
    c->out.push_front(std::move(bytes));
    pumpStream(c);
    armHeartbeat(c);
    asio::co_spawn(c->core.io, watchStreamPeer(c), asio::detached);
  });
  return s;
}

// Reads one request and hands it on; writeReply() calls it again for the next. The deadline set
// here covers the whole head, so sending it byte by byte gains no time, and it also limits how
// long an idle kept-alive connection stays.
awaitable<void> serve(std::shared_ptr<Conn> c) {
  Core& core = c->core;
  const HttpLimits& limits = core.limits;
  c->armDeadline(limits.headDeadline);
  size_t end = std::string::npos;
  size_t scanned = 0;
  char chunk[4096];
  for (;;) {
    end = headEnd(c->buf, scanned);
    if (end != std::string::npos) break;
    // Only the last few bytes are looked at again after the next read: with 100 bytes received the
    // search resumes at 97.
    scanned = c->buf.size() >= 3 ? c->buf.size() - 3 : 0;
    if (c->buf.size() > limits.headBytes) co_return co_await refuse(c, 431);
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), nothrow);
    if (ec) {
      c->close();
      co_return;
    }
    c->buf.append(chunk, n);
  }
  // The last read can bring the end of the head and pass the limit at once, which the test in the
  // loop does not see.
  if (end > limits.headBytes) co_return co_await refuse(c, 431);

  ServerRequest req;
  bool http11 = false;
  switch (parseHead(std::string_view(c->buf).substr(0, end), limits.headLines, req, http11)) {
    case HeadFault::none: break;
    case HeadFault::malformed: co_return co_await refuse(c, 400);
    case HeadFault::tooManyLines: co_return co_await refuse(c, 431);
  }
  // Bodies come with a length; a chunked one could grow without bound, so none is read.
  if (req.header("transfer-encoding")) co_return co_await refuse(c, 411);
  bool badLength = false;
  auto length = contentLength(req, badLength);
  if (badLength) co_return co_await refuse(c, 400);
  if (length && *length > limits.bodyBytes) co_return co_await refuse(c, 413);
  // With a head of 120 bytes and a Content-Length of 30, `need` is 150. Without the header the
  // body is empty.
  size_t need = end + static_cast<size_t>(length.value_or(0));
  if (c->buf.size() < need) {
    c->phase = Phase::body;
    c->armDeadline(limits.bodyDeadline);
    auto expect = req.header("expect");
    if (expect && lowerAscii(*expect) == "100-continue") {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(kContinue), nothrow);
      (void)n;
      if (ec) {
        c->close();
        co_return;
      }
    }
    while (c->buf.size() < need) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), nothrow);
      if (ec) {
        c->close();
        co_return;
      }
      c->buf.append(chunk, n);
    }
  }
  c->timer.cancel();
  req.body = c->buf.substr(end, need - end);
  // What follows the body belongs to the next request; it stays in `buf`, and the next serve()
  // searches it before it reads from the socket.
  c->buf.erase(0, need);
  req.peer = c->peer;
  auto connection = req.header("connection");
  bool keepAlive = http11 && !(connection && lowerAscii(*connection) == "close");
  c->phase = Phase::handling;
  // The exchange resumes this connection (or closes it) once the handler answers.
  auto exchange = std::make_shared<Exchange>(core.shared_from_this(), c, keepAlive);
  // Running the handler on the pool leaves the io thread free for other connections. With all pool
  // threads busy the request waits in the pool's queue.
  asio::post(core.pool, [&core, req = std::move(req), exchange]() mutable {
    core.handler(req, std::move(exchange));
  });
}

// Room for a new connection: the oldest one still sending (or idly awaiting) a head goes. One
// that is being answered or streams stays, so the page's own calls are never cut.
bool makeRoom(Core& core) {
  // Closed and freed entries linger in the list until a new client arrives, so they have to go
  // before the count.
  core.conns.remove_if([](const std::weak_ptr<Conn>& w) {
    auto c = w.lock();
    return !c || c->phase == Phase::closed;
  });
  if (core.conns.size() < core.limits.connections) return true;
  for (auto& w : core.conns) {
    auto c = w.lock();
    if (c && (c->phase == Phase::head || c->phase == Phase::body)) {
      c->close();
      return true;
    }
  }
  return false;
}

awaitable<void> acceptLoop(Core& core) {
  for (;;) {
    auto [ec, socket] = co_await core.acceptor.async_accept(nothrow);
    if (core.stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors, say: wait a moment rather than spin.
      asio::steady_timer pause(core.io, std::chrono::milliseconds(50));
      co_await pause.async_wait(nothrow);
      continue;
    }
    if (!makeRoom(core)) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(core, std::move(socket));
    auto remote = c->socket.remote_endpoint(ignored);
    c->peer = ignored ? std::string() : remote.address().to_string();
    core.conns.push_back(c);
    asio::co_spawn(core.io, serve(c), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(HttpLimits limits, HttpHandler handler) : core_(std::make_shared<Core>()) {
  core_->limits = limits;
  core_->handler = std::move(handler);
}

HttpServer::~HttpServer() { stop(); }

// Returns the port in use, which matters for port 0, where the system picks a free one. Each step
// up to listen() runs only if the one before it worked, and `ec` holds the first failure.
Result<int> HttpServer::start(int port) {
  Core& core = *core_;
  if (core.thread.joinable()) return makeError("already serving");
  const std::string where = "127.0.0.1:" + std::to_string(port);
  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  core.acceptor.open(endpoint.protocol(), ec);
  if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(endpoint, ec);
  if (!ec) core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError("cannot listen on " + where + ": " + ec.message());
  int bound = core.acceptor.local_endpoint(ec).port();
  if (ec) return makeError("cannot listen on " + where + ": " + ec.message());
  asio::co_spawn(core.io, acceptLoop(core), asio::detached);
  core.thread = std::thread([&core] {
    nameThisThread("loopback-http");
    // Keeps run() from returning when no work is pending; stop() ends it with io.stop().
    auto work = asio::make_work_guard(core.io);
    core.io.run();
  });
  return bound;
}

// Does nothing if the server is not running, so the destructor can follow an earlier stop(). It
// joins the io thread and the pool, so it must not be called from either.
void HttpServer::stop() {
  Core& core = *core_;
  if (!core.thread.joinable()) return;
  // Posted because `stopped`, the acceptor and the connections belong to the io thread. Closing
  // the connections also clears the flags of open streams, so their writers notice.
  asio::post(core.io, [&core] {
    core.stopped = true;
    std::error_code ignored;
    core.acceptor.close(ignored);
    for (auto& w : core.conns) {
      if (auto c = w.lock()) c->close();
    }
    core.conns.clear();
    core.io.stop();
  });
  core.thread.join();
  // Handlers still running finish; what they answer now goes nowhere.
  core.pool.join();
}

}  // namespace velmo
