#include "shell/loopback_shell.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <list>

#include "common/hex.h"
#include "common/log.h"
#include "shell/bridge.h"

extern char** environ;

namespace velmo {

namespace {

std::string randomToken() { return randomHex(16); }

bool sameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string mimeFor(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  return "application/octet-stream";
}

// One page's event stream: events waiting to be written, in emit order.
struct Subscriber {
  std::deque<std::string> pending;
  bool gone = false;
  bool evicted = false;  // a newer stream took its place
};

// Each open event stream holds one of the server's threads; a page needs one (two across a
// reload). Beyond this many the oldest is closed, so streams never starve the calls.
constexpr size_t kMaxEventStreams = 4;

// Puts the bridge script before anything else of the page runs.
std::string injectBridge(std::string_view html) {
  const std::string tag = "<script src=\"/velmo-bridge.js\"></script>";
  std::string out(html);
  auto head = out.find("<head>");
  if (head != std::string::npos) {
    out.insert(head + 6, "\n" + tag);
  } else {
    out.insert(0, tag + "\n");
  }
  return out;
}

std::string sseFrame(const std::string& name, const OrderedJson& payload) {
  // JSON text never holds a raw line break, so one data line carries it.
  return "event: " + name + "\ndata: " + dumpJson(payload) + "\n\n";
}

std::atomic<LoopbackShell*> g_signalTarget{nullptr};

void onStopSignal(int) {
  if (LoopbackShell* s = g_signalTarget.load()) s->requestStop();
}

bool executableOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool isLoopbackPeer(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

struct LoopbackShell::Impl {
  httplib::Server server;
  std::mutex subMu;
  std::condition_variable subCv;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  bool stopping = false;
};

LoopbackShell::LoopbackShell(LoopbackOptions options, ShellHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), impl_(std::make_unique<Impl>()) {
  if (options_.assets.empty()) options_.assets = embedded::frontend::files();
  visible_ = !options_.startHidden;
}

LoopbackShell::~LoopbackShell() { close(); }

std::string LoopbackShell::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

Status LoopbackShell::start() {
  token_ = randomToken();
  if (token_.empty()) return makeError("no random token");
  auto& svr = impl_->server;
  // Calls may wait on slow bound methods and each page holds an event stream open.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_timeout(1);
  svr.set_payload_max_length(1 << 20);

  const std::string cookieName = "velmo_token_";
  svr.set_pre_routing_handler([this, cookieName](const httplib::Request& req,
                                                 httplib::Response& res) {
    auto refuse = [&res](int status, const char* why) {
      res.status = status;
      res.set_content(dumpJson(OrderedJson{{"error", why}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!isLoopbackPeer(req.remote_addr)) return refuse(403, "forbidden peer");
    // The body limit counts declared lengths only; the page never sends chunked bodies, so
    // none is read at all.
    if (req.has_header("Transfer-Encoding")) return refuse(411, "length required");
    // A page of another site reaching us through DNS rebinding carries its own Host name.
    const std::string port = std::to_string(port_);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      return refuse(403, "forbidden host");
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      return refuse(403, "forbidden origin");
    }
    std::string presented;
    if (req.has_param("token")) {
      presented = req.get_param_value("token");
    } else if (req.has_header("X-Velmo-Token")) {
      presented = req.get_header_value("X-Velmo-Token");
    } else {
      // The cookie set by the first page load lets the page fetch its own files.
      std::string cookies = req.get_header_value("Cookie");
      const std::string key = cookieName + port + "=";
      size_t pos = 0;
      while (pos < cookies.size()) {
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        std::string part = cookies.substr(pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        if (part.rfind(key, 0) == 0) presented = part.substr(key.size());
        pos = end + 1;
      }
    }
    if (!sameSecret(presented, token_)) return refuse(403, "forbidden");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Get("/", [this, cookieName](const httplib::Request&, httplib::Response& res) {
    const embedded::File* f = embedded::find(options_.assets, "index.html");
    if (!f) {
      res.status = 404;
      return;
    }
    res.set_header("Set-Cookie", cookieName + std::to_string(port_) + "=" + token_ +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_content(injectBridge(f->data), "text/html; charset=utf-8");
  });

  svr.Get("/velmo-bridge.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(loopbackBridgeScript(token_), "text/javascript; charset=utf-8");
  });

  svr.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto fail = [&res](int status, const std::string& text) {
      res.status = status;
      res.set_content(dumpJson(OrderedJson{{"error", text}}), "application/json");
    };
    auto body = parseOrderedJson(req.body);
    if (!body && !jsonDepthWithin(req.body)) return fail(400, kNestedTooDeeply);
    if (!body || !body->is_object()) return fail(400, "body must be a JSON object");
    auto method = jsonString(*body, "method");
    if (!method) return fail(400, "method must be a string");
    OrderedJson args = OrderedJson::array();
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
      if (!it->is_array()) return fail(400, "args must be an array");
      args = *it;
    }
    if (!hooks_.call) return fail(200, unknownMethodError(*method));
    auto reply = std::make_shared<std::promise<BridgeReply>>();
    auto answer = reply->get_future();
    hooks_.call(*method, args, [reply](BridgeReply r) { reply->set_value(std::move(r)); });
    BridgeReply r = answer.get();
    OrderedJson out = OrderedJson::object();
    if (r.ok) {
      out["result"] = std::move(r.value);
    } else {
      out["error"] = r.error;
    }
    res.set_content(dumpJson(out), "application/json");
  });

  svr.Post("/bridge/ready", [this](const httplib::Request&, httplib::Response& res) {
    if (hooks_.domReady) hooks_.domReady();
    res.set_content("{}", "application/json");
  });

  // The page reports whether its tab is shown and focused: the browser's minimised and
  // foreground state.
  svr.Post("/bridge/window", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = parseOrderedJson(req.body);
    if (body) {
      if (auto v = jsonBool(*body, "visible")) pageVisible_ = *v;
      if (auto f = jsonBool(*body, "focused")) pageFocused_ = *f;
    }
    res.set_content("{}", "application/json");
  });

  svr.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard<std::mutex> lock(impl_->subMu);
      impl_->subscribers.push_back(sub);
      while (impl_->subscribers.size() > kMaxEventStreams) {
        impl_->subscribers.front()->evicted = true;
        impl_->subscribers.pop_front();
      }
    }
    impl_->subCv.notify_all();
    Impl* impl = impl_.get();
    res.set_header("X-Accel-Buffering", "no");
    auto opened = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [impl, sub, opened](size_t, httplib::DataSink& sink) {
          if (!*opened) {
            *opened = true;
            const std::string hello = "retry: 1000\n: open\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::deque<std::string> batch;
          {
            std::unique_lock<std::mutex> lock(impl->subMu);
            impl->subCv.wait_for(lock, std::chrono::seconds(10), [&] {
              return impl->stopping || sub->evicted || !sub->pending.empty();
            });
            if (impl->stopping || sub->evicted) return false;
            batch.swap(sub->pending);
          }
          if (batch.empty()) {
            const std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          for (const auto& frame : batch) {
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [impl, sub](bool) {
          std::lock_guard<std::mutex> lock(impl->subMu);
          sub->gone = true;
          impl->subscribers.remove(sub);
        });
  });

  svr.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.matches[1];
    const embedded::File* f = embedded::find(options_.assets, path);
    if (!f || path == "index.html") {
      if (f) {
        res.set_content(injectBridge(f->data), "text/html; charset=utf-8");
        return;
      }
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(std::string(f->data), mimeFor(path));
  });

  const int bound = options_.port > 0
                        ? (svr.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                        : svr.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    return makeError("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  }
  port_ = bound;
  // httplib's stop() is a no-op until the serving loop has begun, so close()
  // right after start() would join a thread that never ends. Wait for it.
  auto served = std::make_shared<std::atomic<bool>>(false);
  serveThread_ = std::thread([this, served] {
    impl_->server.listen_after_bind();
    served->store(true);
  });
  while (!impl_->server.is_running() && !served->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (served->load()) {
    serveThread_.join();
    return makeError("cannot serve on 127.0.0.1:" + std::to_string(port_));
  }
  if (hooks_.startup) hooks_.startup(this);
  return {};
}

void LoopbackShell::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Signals cannot notify a condition variable; the short tick picks them up.
  while (!quit_ && !stopRequested_.load()) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void LoopbackShell::requestStop() { stopRequested_.store(true); }

void LoopbackShell::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (serveThread_.joinable() && hooks_.shutdown) hooks_.shutdown();
  {
    std::lock_guard<std::mutex> lock(impl_->subMu);
    impl_->stopping = true;
  }
  impl_->subCv.notify_all();
  impl_->server.stop();
  if (serveThread_.joinable()) serveThread_.join();
}

std::string LoopbackShell::title() const {
  std::lock_guard<std::mutex> lock(mu_);
  return title_;
}

void LoopbackShell::emit(const std::string& name, const OrderedJson& payload) {
  std::string frame = sseFrame(name, payload);
  {
    std::lock_guard<std::mutex> lock(impl_->subMu);
    for (auto& sub : impl_->subscribers) sub->pending.push_back(frame);
  }
  impl_->subCv.notify_all();
}

void LoopbackShell::show() {
  visible_ = true;
  pageVisible_ = true;
}
void LoopbackShell::hide() { visible_ = false; }
bool LoopbackShell::isMinimised() { return !pageVisible_.load(); }
// A page cannot minimise the browser tab that shows it.
void LoopbackShell::minimise() {}
bool LoopbackShell::isForeground() { return visible_.load() && pageFocused_.load(); }

void LoopbackShell::setTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(mu_);
  title_ = title;
}
void LoopbackShell::setLightTheme(bool light) { light_ = light; }
void LoopbackShell::setBackground(int, int, int, int) {}

void LoopbackShell::quit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

// The browser that shows the page owns the clipboard; the program has none of its own here.
bool LoopbackShell::copyText(const std::string&) { return false; }

bool LoopbackShell::openURL(const std::string& url) {
  if (!executableOnPath("xdg-open") || !executableOnPath("setsid")) return false;
  // argv, never a shell line; setsid -f returns at once and leaves the browser to itself.
  std::string a0 = "setsid", a1 = "-f", a2 = "xdg-open", a3 = url;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "setsid", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int runLoopbackShell(const LoopbackOptions& options, const ShellHooks& hooks) {
  LoopbackShell shell(options, hooks);
  if (Status st = shell.start(); !st.ok()) {
    logf("loopback shell: %s", st.error().c_str());
    return 1;
  }
  std::string line = "velmo: serving " + shell.address() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  g_signalTarget = &shell;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);

  shell.wait();
  shell.close();

  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  g_signalTarget = nullptr;
  return 0;
}

}  // namespace velmo
