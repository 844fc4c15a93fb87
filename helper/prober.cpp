#include "prober.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "dialer.h"
#include "http_fetch.h"
#include "line_reader.h"
#include "notices.h"
#include "probe_request.h"

namespace velmo::node {

namespace {

constexpr std::size_t kMaxLine = 1 << 20;

void writeAnswer(const std::string& id, long long ms) {
  std::string text = dumpJson(Json{{"id", id}, {"milliseconds", ms}}, -1, false) + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class Prober {
 public:
  explicit Prober(asio::io_context& io) : io_(io) {}

  void onLine(std::string_view line) {
    auto req = parseProbeRequest(line);
    if (!req) return;
    ++inFlight_;
    asio::co_spawn(io_, probe(std::move(*req)), asio::detached);
  }

  void onInputEnd() {
    inputEnded_ = true;
    if (inFlight_ == 0) io_.stop();
  }

 private:
  // Answers exactly once: when the measurement ends or when its time is up, whichever is first.
  struct Answer {
    std::string id;
    bool sent = false;
    void send(long long ms) {
      if (sent) return;
      sent = true;
      writeAnswer(id, ms);
    }
  };

  awaitable<void> probe(ProbeRequest req) {
    auto answer = std::make_shared<Answer>();
    answer->id = req.id;
    auto start = Clock::now();
    auto wd = Watchdog::start(io_.get_executor(), std::chrono::milliseconds(req.timeoutMs));
    wd->onExpire([answer] { answer->send(-1); });
    long long result = -1;
    auto out = parseOutbound(req.out);
    auto url = parseUrl(req.url);
    if (out && url && (url->scheme == "http" || url->scheme == "https")) {
      DialEnv env;
      env.tls = &tls_;
      env.binding = req.network;
      env.watchdog = wd;
      auto r = co_await dialVia(*out, url->host, url->port, env);
      if (r.ok()) {
        StreamPtr s = r.stream;
        wd->onExpire([s] { s->close(); });
        auto status = co_await fetchStatus(s, *url, tls_);
        if (status && *status == 204) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          // 0 would read as a failure; a loopback node can answer within the millisecond.
          result = std::max<long long>(1, ms);
        }
        s->close();
      }
    }
    answer->send(result);
    wd->stop();
    if (--inFlight_ == 0 && inputEnded_) io_.stop();
  }

  asio::io_context& io_;
  TlsContexts tls_;
  std::size_t inFlight_ = 0;
  bool inputEnded_ = false;
};

}  // namespace

int runProber() {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  Prober prober(io);
  // Standard input may be a file or a terminal, which epoll refuses; a reader thread hands
  // complete lines to the loop.
  std::thread reader([&io, &prober] {
    LineReader lines(kMaxLine);
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), [&](std::string_view line) {
        asio::post(io, [&prober, l = std::string(line)] { prober.onLine(l); });
      });
    }
    lines.finish([&](std::string_view line) { asio::post(io, [&prober, l = std::string(line)] { prober.onLine(l); }); });
    asio::post(io, [&prober] { prober.onInputEnd(); });
  });
  io.run();
  reader.join();
  return 0;
}

}  // namespace velmo::node
