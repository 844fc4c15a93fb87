/*
 * Serves the page's files to a browser and carries calls and events between that page and the
 * program's hooks. A request enters through handle, which checks peer, Host, Origin and token
 * before it routes to a bound call, a page report, the event stream or a file. Events go the other
 * way: emit frames a payload and writes it to the streams that openEvents registered. The order is
 * start, wait, close, with quit or a signal ending the wait. mu_ guards the quit and closed flags,
 * title and icon; impl_->subMu guards the stream list and the stopping flag.
 */
#include "shell/loopback_shell.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <list>

#include "common/files.h"
#include "common/hex.h"
#include "common/log.h"
#include "shell/bridge.h"
#include "shell/http_server.h"

// Handed to posix_spawnp in openURL, so the browser launcher inherits this process's environment.
extern char** environ;

namespace velmo {

namespace {

std::string randomToken() { return randomHex(16); }

// An empty first argument matches nothing, so a request without a token fails even against an
// empty secret. Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its
// time does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Uses the text after the last dot, case-sensitively: "assets/app.js" gives "js", while "logo.PNG"
// falls through to the default. Answers carry nosniff, so a browser refuses a script or stylesheet
// whose type is wrong; a new kind of asset needs its line here.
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

// Each page holds one event stream (two across a reload); beyond this many the oldest closes.
constexpr size_t kMaxEventStreams = 4;

// Puts the bridge script before anything else of the page runs.
std::string injectBridge(std::string_view html) {
  const std::string tag = "<script src=\"/velmo-bridge.js\"></script>";
  std::string out(html);
  auto head = out.find("<head>");
  if (head != std::string::npos) {
    // "<head>" is six characters long, so the tag lands right behind it. Only that exact text
    // counts; a head with attributes takes the other branch.
    out.insert(head + 6, "\n" + tag);
  } else {
    out.insert(0, tag + "\n");
  }
  return out;
}

// An event named "tick" with payload 5 becomes the lines "event: tick" and "data: 5" plus a blank
// line, which ends the event. The name is written unescaped, so it must not contain a line break.
std::string sseFrame(const std::string& name, const OrderedJson& payload) {
  // JSON text never holds a raw line break, so one data line carries it.
  return "event: " + name + "\ndata: " + dumpJson(payload) + "\n\n";
}

// Set only while runLoopbackShell has its handlers installed; the shell is not owned here.
std::atomic<LoopbackShell*> g_signalTarget{nullptr};

void onStopSignal(int) {
  if (LoopbackShell* s = g_signalTarget.load()) s->requestStop();
}

bool executableOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/usr/bin:/bin" start takes the values 0 and 9, then 14, which is past the length 13 and
  // ends the loop. Empty entries are skipped.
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

// Streams are kept oldest first, which eviction relies on. Once stopping is set it stays set, and
// openEvents registers no more streams.
struct LoopbackShell::Impl {
  std::unique_ptr<HttpServer> server;
  std::mutex subMu;
  std::list<std::shared_ptr<HttpStream>> streams;
  bool stopping = false;
};

LoopbackShell::LoopbackShell(LoopbackOptions options, ShellHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), impl_(std::make_unique<Impl>()) {
  if (options_.assets.empty()) options_.assets = embedded::frontend::files();
  visible_ = !options_.startHidden;
}

LoopbackShell::~LoopbackShell() { close(); }

// Meaningful only after start() has succeeded, since port and token are set there. Loading this
// address also earns the page its cookie.
std::string LoopbackShell::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

namespace {

ServerResponse jsonAnswer(int status, const OrderedJson& body) {
  ServerResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.body = dumpJson(body);
  return r;
}

ServerResponse errorAnswer(int status, const std::string& text) {
  return jsonAnswer(status, OrderedJson{{"error", text}});
}

// What every answer past the token check carries.
ServerResponse withPrivateHeaders(ServerResponse r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The page's address carries the token in its query, and a Referer header could pass it on to a
  // linked site.
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

// The token the request presents: the query's, the header's, or the page's cookie.
std::string presentedToken(const ServerRequest& req, const std::string& cookieKey) {
  // The first source present decides, even when its value is wrong: a bad token in the query is
  // not rescued by a good cookie.
  if (auto t = req.param("token")) return *t;
  if (auto t = req.header("x-velmo-token")) return *t;
  std::string presented;
  std::string cookies = req.header("cookie").value_or("");
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    // The key ends in "=", so the cookie for port 80 is not confused with the one for port 8080.
    // If the name occurs twice, the last value wins.
    if (part.rfind(cookieKey, 0) == 0) presented = part.substr(cookieKey.size());
    pos = end + 1;
  }
  return presented;
}

}  // namespace

// Checks who is asking, then routes. Runs on the server's handler threads.
void LoopbackShell::handle(const ServerRequest& req, const std::shared_ptr<HttpExchange>& ex) {
  if (!isLoopbackPeer(req.peer)) return ex->reply(errorAnswer(403, "forbidden peer"));
  // A page of another site reaching us through DNS rebinding carries its own Host name.
  const std::string port = std::to_string(port_);
  const std::string host = req.header("host").value_or("");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    return ex->reply(errorAnswer(403, "forbidden host"));
  }
  if (auto origin = req.header("origin"); origin && *origin != "http://" + host) {
    return ex->reply(errorAnswer(403, "forbidden origin"));
  }
  // Browsers share cookies between the ports of one host, so the port in the name keeps two
  // running shells from overwriting each other's token.
  const std::string cookieName = "velmo_token_" + port;
  if (!sameSecret(presentedToken(req, cookieName + "="), token_)) {
    return ex->reply(errorAnswer(403, "forbidden"));
  }
  auto send = [&ex](ServerResponse r) { ex->reply(withPrivateHeaders(std::move(r))); };
  auto content = [](std::string body, std::string type) {
    ServerResponse r;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
  };

  if (req.method == "POST") {
    if (req.path == "/bridge/call") return call(req.body, ex);
    if (req.path == "/bridge/ready") {
      // Runs on a handler thread before the answer goes out, and again after each page reload, so
      // the hook must cope with repeats.
      if (hooks_.domReady) hooks_.domReady();
      return send(content("{}", "application/json"));
    }
    // The page reports whether its tab is shown and focused: the browser's minimised and
    // foreground state.
    if (req.path == "/bridge/window") {
      if (auto body = parseOrderedJson(req.body)) {
        bool changed = false;
        // exchange returns the old value, so the hook fires only on a real change: "visible":
        // false counts once, and repeating it does nothing. An absent field leaves its state
        // alone.
        if (auto v = jsonBool(*body, "visible")) changed |= pageVisible_.exchange(*v) != *v;
        if (auto f = jsonBool(*body, "focused")) changed |= pageFocused_.exchange(*f) != *f;
        if (changed) windowChanged();
      }
      return send(content("{}", "application/json"));
    }
    return send(errorAnswer(404, "not found"));
  }
  if (req.method != "GET") return send(errorAnswer(405, "method not allowed"));

  if (req.path == "/bridge/events") return openEvents(ex);
  if (req.path == "/velmo-bridge.js") {
    return send(content(loopbackBridgeScript(token_), "text/javascript; charset=utf-8"));
  }
  // Asset names have no leading slash, so "/assets/app.js" is looked up as "assets/app.js".
  std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
  const embedded::File* f = path.empty() ? nullptr : embedded::find(options_.assets, path);
  if (!f) {
    ServerResponse r = content("not found", "text/plain");
    r.status = 404;
    return send(std::move(r));
  }
  if (path == "index.html") {
    ServerResponse r = content(injectBridge(f->data), "text/html; charset=utf-8");
    // The page's own script and style requests carry neither the query token nor the header, so
    // they depend on this cookie. HttpOnly costs the page nothing, as the bridge script brings the
    // token itself.
    if (req.path == "/") {
      r.headers.emplace_back("Set-Cookie",
                             cookieName + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return send(std::move(r));
  }
  send(content(std::string(f->data), mimeFor(path)));
}

void LoopbackShell::call(const std::string& text, const std::shared_ptr<HttpExchange>& ex) {
  auto body = parseOrderedJson(text);
  // Depth is examined only after parsing has failed, to tell excessive nesting from plain bad
  // JSON.
  if (!body && !jsonDepthWithin(text)) return ex->reply(errorAnswer(400, kNestedTooDeeply));
  if (!body || !body->is_object()) return ex->reply(errorAnswer(400, "body must be a JSON object"));
  auto method = jsonString(*body, "method");
  if (!method) return ex->reply(errorAnswer(400, "method must be a string"));
  OrderedJson args = OrderedJson::array();
  // Missing or null args mean an empty list; another non-array value is refused.
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return ex->reply(errorAnswer(400, "args must be an array"));
    args = *it;
  }
  if (!hooks_.call) return ex->reply(errorAnswer(200, unknownMethodError(*method)));
  // Answered whenever the bound method finishes; no thread waits for it here.
  hooks_.call(*method, args, [ex](BridgeReply r) {
    // The callback holds its own reference to the exchange, which keeps the connection answerable
    // after handle has returned.
    OrderedJson out = OrderedJson::object();
    if (r.ok) {
      out["result"] = std::move(r.value);
    } else {
      out["error"] = r.error;
    }
    ex->reply(withPrivateHeaders(jsonAnswer(200, out)));
  });
}

void LoopbackShell::openEvents(const std::shared_ptr<HttpExchange>& ex) {
  ServerResponse head;
  head.contentType = "text/event-stream";
  head.headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
  auto stream = ex->stream(std::move(head), ": ping\n\n", std::chrono::seconds(10));
  // Asks the browser to reconnect one second after a loss. Lines starting with a colon, like the
  // ping, are comments that EventSource ignores.
  stream->write("retry: 1000\n: open\n\n");
  std::shared_ptr<HttpStream> evicted;
  {
    std::lock_guard<std::mutex> lock(impl_->subMu);
    // close() has already taken the list, so a stream added now would be missed; it is closed
    // below instead.
    if (impl_->stopping) {
      evicted = stream;
    } else {
      impl_->streams.remove_if([](const auto& s) { return !s->open(); });
      impl_->streams.push_back(stream);
      // One stream is added per call, so removing one is enough: a fifth open stream pushes out
      // the first.
      if (impl_->streams.size() > kMaxEventStreams) {
        evicted = impl_->streams.front();
        impl_->streams.pop_front();
      }
    }
  }
  if (evicted) evicted->close();
}

Status LoopbackShell::start() {
  // Set before the server exists, because handler threads read it without a lock.
  token_ = randomToken();
  if (token_.empty()) return makeError("no random token");
  impl_->server = std::make_unique<HttpServer>(
      HttpLimits{}, [this](const ServerRequest& req, std::shared_ptr<HttpExchange> ex) {
        handle(req, ex);
      });
  auto bound = impl_->server->start(options_.port);
  if (!bound.ok()) return makeError(bound.error());
  port_ = bound.value();
  if (hooks_.startup) hooks_.startup(this);
  return {};
}

void LoopbackShell::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Signals cannot notify a condition variable; the short tick picks them up.
  while (!quit_ && !stopRequested_.load()) {
    // quit() wakes this at once; a stop request is noticed within about 100 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void LoopbackShell::requestStop() { stopRequested_.store(true); }

void LoopbackShell::close() {
  {
    // The lock is released before the shutdown hook runs, so the hook may call methods that take
    // mu_, such as title().
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (!impl_->server) return;
  // Runs while the streams are still registered, so events emitted by the hook can still go out.
  if (hooks_.shutdown) hooks_.shutdown();
  std::list<std::shared_ptr<HttpStream>> streams;
  {
    std::lock_guard<std::mutex> lock(impl_->subMu);
    impl_->stopping = true;
    streams.swap(impl_->streams);
  }
  for (auto& s : streams) s->close();
  // Waits for the handler threads, which may need subMu in openEvents, so that lock must not be
  // held here.
  impl_->server->stop();
}

std::string LoopbackShell::title() const {
  std::lock_guard<std::mutex> lock(mu_);
  return title_;
}

// With no stream open the event is dropped, not kept for a later page. Writing under subMu gives
// all streams the same event order, and a stream whose write fails is removed.
void LoopbackShell::emit(const std::string& name, const OrderedJson& payload) {
  std::string frame = sseFrame(name, payload);
  std::lock_guard<std::mutex> lock(impl_->subMu);
  impl_->streams.remove_if([&frame](const auto& s) { return !s->write(frame); });
}

void LoopbackShell::show() {
  const bool wasVisible = visible_.exchange(true);
  // The exchange stands first so that it runs in every case; behind || it could be skipped. The
  // hook fires once even if both flags change.
  if (!pageVisible_.exchange(true) || !wasVisible) windowChanged();
}
void LoopbackShell::hide() {
  if (visible_.exchange(false)) windowChanged();
}
void LoopbackShell::windowChanged() {
  if (hooks_.windowChanged) hooks_.windowChanged();
}
bool LoopbackShell::isMinimised() { return !pageVisible_.load(); }
// A page cannot minimise the browser tab that shows it.
void LoopbackShell::minimise() {}
// False until the page first reports focus, and false after hide() even if the tab still has it.
bool LoopbackShell::isForeground() { return visible_.load() && pageFocused_.load(); }

void LoopbackShell::setTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(mu_);
  title_ = title;
}
std::string LoopbackShell::taskbarIcon() const {
  std::lock_guard<std::mutex> lock(mu_);
  return icon_;
}

void LoopbackShell::setTaskbarIcon(const std::string& path) {
  // An empty or missing path keeps the previous icon.
  if (path.empty() || !fileExists(path)) return;
  std::lock_guard<std::mutex> lock(mu_);
  icon_ = path;
}

// The page shows in someone else's browser: nothing here can keep it out of a capture.
void LoopbackShell::setCaptureExcluded(bool) {}

void LoopbackShell::setLightTheme(bool light) { light_ = light; }
void LoopbackShell::setBackground(int, int, int, int) {}

void LoopbackShell::quit() {
  {
    // Setting the flag under mu_ keeps the notification from falling between wait()'s test and its
    // sleep.
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

// The browser that shows the page owns the clipboard; the program has none of its own here.
bool LoopbackShell::copyText(const std::string&) { return false; }

bool LoopbackShell::openURL(const std::string& url) {
  // Both are checked beforehand because setsid -f exits with success even when the program it was
  // to start is missing.
  if (!executableOnPath("xdg-open") || !executableOnPath("setsid")) return false;
  // argv, never a shell line; setsid -f returns at once and leaves the browser to itself.
  std::string a0 = "setsid", a1 = "-f", a2 = "xdg-open", a3 = url;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "setsid", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // True means only that setsid did its part, not that a browser opened.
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
  // Stdout is block-buffered when piped, and a parent process waiting for the address would
  // otherwise see nothing while wait() blocks.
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

  // The old handlers return before the pointer is cleared and the shell destroyed. Until then a
  // second Ctrl-C during close() merely sets the stop flag again.
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  g_signalTarget = nullptr;
  return 0;
}

}  // namespace velmo
