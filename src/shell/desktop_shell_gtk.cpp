#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "shell/bridge.h"
#include "shell/desktop_shell.h"
#include "shell/dev_trust_gtk.h"
#include "shell/drawing_policy_gtk.h"
#include "shell/foreground_gtk.h"
#include "shell/network_process_gtk.h"
#include "shell/page_channel_gtk.h"
#include "shell/page_memory_gtk.h"
#include "shell/settled_memory_gtk.h"

namespace velmo {

namespace {

constexpr const char* kScheme = "velmo";
constexpr const char* kStartURL = "velmo://app/index.html";
constexpr const char* kPagePattern = "velmo://app/*";
// The bridge's own paths under the page's scheme; no page file starts with a dot.
constexpr std::string_view kBridgePath = ".bridge/";
// A message larger than this is refused unread: the page's largest call is a few kilobytes.
constexpr std::size_t kMessageLimit = 8 << 20;
constexpr const char* kTokenMark = "__VELMO_TOKEN__";
// A page whose web process keeps ending is loaded again at most this often.
constexpr gint64 kPageReloadSpacingUs = 10 * G_USEC_PER_SEC;
// How long a worker thread waits for the GTK thread to answer a query.
constexpr auto kQueryWait = std::chrono::seconds(5);

// Lets only our own page use the bridge: remote frames never get the script, and a message
// without this launch's token is dropped.
std::string newBridgeToken() {
  std::random_device rd;
  char buf[33];
  for (int i = 0; i < 4; ++i) std::snprintf(buf + i * 8, 9, "%08x", rd());
  return buf;
}

std::string jsString(const std::string& s) { return dumpJson(OrderedJson(s)); }

}  // namespace

Rgba themeBackground(bool light) {
  return light ? Rgba{243, 244, 250, 255} : Rgba{5, 7, 8, 255};
}

const char* bridgeScript() {
  return R"JS((() => {
  'use strict';
  if (window.velmo) return;
  const token = '__VELMO_TOKEN__';
  const base = 'velmo://app/.bridge/';
  // Each message is one request to the page's own scheme; a call's answer is its response.
  const post = (msg) => {
    msg.token = token;
    return fetch(base + 'message', { method: 'POST', body: JSON.stringify(msg) });
  };
  const listeners = new Map();
  const call = (method, args) => post({ type: 'call', method, args })
    .then((r) => r.json())
    .then((a) => (a.ok ? a.value : Promise.reject(a.error)));
  const App = new Proxy(Object.create(null), {
    get(_, name) {
      // 'then' stays undefined so that the object itself is never taken for a promise.
      if (typeof name !== 'string' || name === 'then') return undefined;
      return (...args) => call(name, args);
    },
  });
  const EventsOn = (name, handler) => {
    if (typeof handler !== 'function') return () => {};
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    return () => { set.delete(handler); };
  };
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try { h(payload); } catch (e) { console.error(e); }
    }
  };
  // Events come down one response read for the page's whole life, a JSON [name, payload] a line.
  fetch(base + 'events?' + token).then((r) => {
    const reader = r.body.getReader();
    const text = new TextDecoder();
    let rest = '';
    const next = () => reader.read().then(({ done, value }) => {
      if (done) return;
      rest += text.decode(value, { stream: true });
      let end;
      while ((end = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, end);
        rest = rest.slice(end + 1);
        let frame;
        try { frame = JSON.parse(line); } catch (e) { console.error(e); continue; }
        deliver(frame[0], frame[1]);
      }
      return next();
    });
    return next();
  }).catch((e) => console.error(e));
  const WindowMinimise = () => { post({ type: 'minimise' }).catch(() => {}); };
  Object.defineProperty(window, 'velmo', { value: Object.freeze({ App, EventsOn, WindowMinimise }) });
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const mark = getComputedStyle(e.target).getPropertyValue('--velmo-drag').trim();
    if (mark === 'drag') post({ type: 'drag' }).catch(() => {});
  }, true);
})();
)JS";
}

std::string mimeTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return std::string(type);
    }
  }
  return "application/octet-stream";
}


struct DesktopShell::Impl : std::enable_shared_from_this<Impl> {
  WindowOptions options;
  ShellHooks hooks;
  std::string token = newBridgeToken();

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* dataManager = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* css = nullptr;
  GtkGesture* pinchBlock = nullptr;
  std::unique_ptr<SettledMemory> heapRelease;
  // What the window was last given, so that the same again costs nothing.
  std::optional<bool> lightTheme;
  std::optional<Rgba> background;

  DesktopShell* shell = nullptr;
  std::atomic<std::thread::id> uiThread{};
  std::atomic<bool> looping{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> iconified{false};
  ForegroundTracker foreground;
  bool started = false;
  bool closing = false;
  // Bumped on every new page, so that calls an earlier page made while the program was still
  // being made are not answered (its requests ended with it).
  unsigned pageGeneration = 0;

  // While the program is still being made (options.prepare) and a dev build's certificates are
  // probed, what the page and a second launch ask for waits here: calls with the page they came
  // from, a finished load, a hand-over. The last of the two threads to end asks for the settling.
  std::thread preparing;
  std::thread probing;
  std::atomic<int> unsettledWork{0};
  std::vector<DevCertificate> devCertificates;
  bool settled = true;
  struct HeldMessage {
    unsigned generation;
    std::string text;
    RequestRef request;
  };
  std::vector<HeldMessage> heldMessages;
  bool heldDomReady = false;
  bool heldSecondInstance = false;

  // Loading the page again after its web process ended.
  guint reloadTimer = 0;
  gint64 lastReload = 0;

  // Events for the page, written to its stream in the order they were queued.
  std::mutex queueMu;
  std::string queue;
  bool flushPosted = false;
  EventStream events;

  // The primary button's last press on the page, for drag regions.
  bool primaryDown = false;
  double pressX = 0, pressY = 0;
  guint32 pressTime = 0;

  bool onUiThread() const { return std::this_thread::get_id() == uiThread.load(); }
  bool probesCertificates() const { return !options.extraCAFile.empty(); }

  // Runs `f` on the GTK thread: at once when already there, else from an idle callback.
  void post(std::function<void(Impl&)> f);
  // Runs `f` on the GTK thread and waits for its answer (at most kQueryWait).
  template <class R>
  R query(R fallback, std::function<R(Impl&)> f);

  void enqueueEvent(std::string frame);
  void flushEvents();

  Status build();
  void applyBackground(Rgba c);
  void setLightTheme(bool light);
  void requestClose();
  void onMessage(const std::string& text, RequestRef request);
  void onBridgeRequest(WebKitURISchemeRequest* request, std::string_view path);
  void domReady();
  void pageProcessEnded(WebKitWebProcessTerminationReason reason);
  void windowChanged() {
    if (hooks.windowChanged) hooks.windowChanged();
  }
  void heapChanged() {
    if (heapRelease) heapRelease->changed();
  }
  void holdUntilPrepared();
  void startPreparing();
  void settle();
  void waitPrepared();
  void destroy();

  static void serveAsset(WebKitURISchemeRequest* request, gpointer data);
};

void DesktopShell::Impl::post(std::function<void(Impl&)> f) {
  if (onUiThread()) {
    f(*this);
    return;
  }
  struct Job {
    std::weak_ptr<Impl> impl;
    std::function<void(Impl&)> f;
  };
  auto* job = new Job{weak_from_this(), std::move(f)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if (auto impl = j->impl.lock(); impl && !impl->ended) j->f(*impl);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

template <class R>
R DesktopShell::Impl::query(R fallback, std::function<R(Impl&)> f) {
  if (ended) return fallback;
  if (onUiThread()) return f(*this);
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    R value{};
  };
  auto answer = std::make_shared<Answer>();
  answer->value = fallback;
  post([answer, f = std::move(f)](Impl& impl) {
    R v = f(impl);
    std::lock_guard lock(answer->mu);
    answer->value = std::move(v);
    answer->done = true;
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  answer->cv.wait_for(lock, kQueryWait, [&] { return answer->done; });
  return answer->value;
}

void DesktopShell::Impl::enqueueEvent(std::string frame) {
  {
    std::lock_guard lock(queueMu);
    queue += frame;
    if (flushPosted) return;
    flushPosted = true;
  }
  // Always through an idle callback, even on the GTK thread, so that the order is the order of
  // the queue whichever thread added to it.
  auto* holder = new std::weak_ptr<Impl>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) impl->flushEvents();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
}

void DesktopShell::Impl::flushEvents() {
  std::string batch;
  {
    std::lock_guard lock(queueMu);
    batch.swap(queue);
    flushPosted = false;
  }
  if (view == nullptr || ended) return;
  events.write(batch);
}

void DesktopShell::Impl::applyBackground(Rgba c) {
  if (window == nullptr) return;
  if (background == c) return;
  background = c;
  char rule[160];
  std::snprintf(rule, sizeof rule, "window.velmo-main { background-color: rgba(%d,%d,%d,%.4f); }",
                c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
}

void DesktopShell::Impl::setLightTheme(bool light) {
  // Every set reloads the whole GTK theme (tens of milliseconds), changed or not.
  if (lightTheme == light) return;
  lightTheme = light;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", light ? FALSE : TRUE,
               nullptr);
}

void DesktopShell::Impl::requestClose() {
  if (closing) return;
  if (hooks.beforeClose && hooks.beforeClose()) return;
  closing = true;
  if (looping) gtk_main_quit();
}

void DesktopShell::Impl::domReady() {
  if (!settled) {
    heldDomReady = true;
    return;
  }
  if (hooks.domReady) hooks.domReady();
}

void DesktopShell::Impl::pageProcessEnded(WebKitWebProcessTerminationReason reason) {
  // Ended by us when the window goes; otherwise it crashed or the system killed it, and the
  // window would stay blank with no frame to close it by. The page loads again and reads the
  // program's state afresh; a page that keeps failing waits between loads.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || closing || reloadTimer != 0) return;
  logLine(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "page process ended: over its memory limit"
                                                              : "page process ended: crashed");
  const gint64 now = g_get_monotonic_time();
  const gint64 waitUs = lastReload == 0 ? 0 : std::max<gint64>(0, lastReload + kPageReloadSpacingUs - now);
  reloadTimer = g_timeout_add(
      static_cast<guint>(waitUs / 1000),
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->reloadTimer = 0;
        impl->lastReload = g_get_monotonic_time();
        if (impl->view != nullptr && !impl->closing) webkit_web_view_load_uri(impl->view, kStartURL);
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopShell::Impl::holdUntilPrepared() {
  if (!options.prepare && !probesCertificates()) return;
  settled = false;
  unsettledWork = (options.prepare ? 1 : 0) + (probesCertificates() ? 1 : 0);
}

void DesktopShell::Impl::startPreparing() {
  if (settled) return;
  // Back on the loop, which is turning by now (or will be once the page is set up).
  auto done = [weak = weak_from_this(), self = this] {
    if (self->unsettledWork.fetch_sub(1) != 1) return;
    auto* holder = new std::weak_ptr<Impl>(weak);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock(); impl && !impl->ended) {
            impl->settle();
          }
          return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  };
  if (options.prepare) {
    preparing = std::thread([prepare = options.prepare, done] {
      prepare();
      done();
    });
  }
  // Off the GTK thread: the handshakes took up to half a second there under load, and the web
  // process waits for the loop while it starts. The page's calls are answered only once the
  // certificates are allowed, so what it fetches with their answers finds the backend trusted.
  if (probesCertificates()) {
    probing = std::thread([this, done] {
      devCertificates = probeDevCertificates(options.extraCAFile, options.extraCAAddresses);
      done();
    });
  }
}

void DesktopShell::Impl::waitPrepared() {
  if (preparing.joinable()) preparing.join();
  if (probing.joinable()) probing.join();
}

void DesktopShell::Impl::settle() {
  waitPrepared();
  if (settled) return;
  if (context != nullptr) allowDevCertificates(context, std::exchange(devCertificates, {}));
  if (options.settle) options.settle(options, hooks);
  settled = true;
  if (window == nullptr) return;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  setLightTheme(options.lightMode);
  applyBackground(themeBackground(options.lightMode));
  if (hooks.startup) hooks.startup(shell);
  if (!options.startHidden && !closing) gtk_widget_show(window);
  auto messages = std::move(heldMessages);
  heldMessages.clear();
  for (auto& held : messages) {
    // A call from a page that has since been replaced is not answered, as any other.
    if (held.generation == pageGeneration) {
      onMessage(held.text, std::move(held.request));
    } else {
      answerJson(held.request.get(), 410);
    }
  }
  if (std::exchange(heldDomReady, false)) domReady();
  if (std::exchange(heldSecondInstance, false) && hooks.secondInstance) hooks.secondInstance();
}

void DesktopShell::Impl::onMessage(const std::string& text, RequestRef request) {
  if (!settled) {
    heldMessages.push_back({pageGeneration, text, std::move(request)});
    return;
  }
  std::optional<OrderedJson> msg = parseOrderedJson(text);
  // A call whose arguments nest too deeply is still answered, without its arguments, so the
  // page's promise settles with the reason.
  bool tooDeep = false;
  if (!msg && !jsonDepthWithin(text)) {
    msg = parseOrderedJsonTopScalars(text);
    tooDeep = true;
  }
  if (!msg || !msg->is_object() || jsonString(*msg, "token") != token) {
    logLine("bridge: message refused");
    answerJson(request.get(), 403);
    return;
  }
  std::string type = jsonString(*msg, "type").value_or("");
  if (type != "call") {
    if (type == "minimise") {
      gtk_window_iconify(GTK_WINDOW(window));
    } else if (type == "drag" && primaryDown) {
      // Only while the press that started it is still down; a quick click stays a click.
      primaryDown = false;
      gtk_window_begin_move_drag(GTK_WINDOW(window), 1, static_cast<int>(pressX),
                                 static_cast<int>(pressY), pressTime);
    }
    answerJson(request.get(), 200);
    return;
  }
  std::optional<std::string> method = jsonString(*msg, "method");
  // Called once, from any thread; the request is answered, and let go, on the GTK thread.
  auto done = [weak = weak_from_this(), request = std::move(request)](BridgeReply r) mutable {
    std::string answer = r.ok ? "{\"ok\":true,\"value\":" + dumpJson(r.value) + "}"
                              : "{\"ok\":false,\"error\":" + jsString(r.error) + "}";
    auto impl = weak.lock();
    if (!impl) return;
    impl->post([request = std::move(request), answer = std::move(answer)](Impl&) mutable {
      answerJson(request.get(), 200, std::move(answer));
    });
  };
  auto args = msg->find("args");
  if (tooDeep) {
    done(BridgeReply{false, nullptr, kNestedTooDeeply});
  } else if (!method || args == msg->end() || !args->is_array()) {
    done(BridgeReply{false, nullptr, "malformed call"});
  } else if (!hooks.call) {
    done(BridgeReply{false, nullptr, "unknown method: " + *method});
  } else {
    hooks.call(*method, *args, std::move(done));
  }
}

void DesktopShell::Impl::onBridgeRequest(WebKitURISchemeRequest* request, std::string_view path) {
  if (path == "events") {
    // The query is this launch's token: only our page gets the events.
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::size_t query = uri.find('?');
    if (query == std::string_view::npos || uri.substr(query + 1) != token) {
      logLine("bridge: event stream refused");
      answerJson(request, 403);
      return;
    }
    events.open(request);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (path != "message" || method == nullptr || std::string_view(method) != "POST") {
    answerRequest(request, 404, std::string("not found"), "text/plain");
    return;
  }
  std::optional<std::string> body = postedBody(request, kMessageLimit);
  if (!body) {
    logLine("bridge: message refused");
    answerJson(request, 413);
    return;
  }
  onMessage(*body, keepRequest(request));
}

void DesktopShell::Impl::serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  std::shared_ptr<Impl> impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const embedded::File* file = nullptr;
  if (impl && uri.starts_with("velmo://app/")) {
    const char* p = webkit_uri_scheme_request_get_path(request);
    std::string path = p ? p : "";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.starts_with(kBridgePath)) {
      impl->onBridgeRequest(request, std::string_view(path).substr(kBridgePath.size()));
      return;
    }
    if (impl->options.served) impl->options.served(std::string(uri));
    if (path.empty()) path = "index.html";
    file = embedded::find(impl->options.assets, path);
  }
  static constexpr std::string_view kNotFound = "not found";
  std::string_view body = file ? file->data : kNotFound;
  // The embedded bytes live as long as the program, so the stream may point at them.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(),
                                                              static_cast<gssize>(body.size()),
                                                              nullptr);
  answerRequest(request, file ? 200 : 404, stream, static_cast<gint64>(body.size()),
                file ? mimeTypeFor(file->path) : "text/plain");
  g_object_unref(stream);
}

Status DesktopShell::Impl::build() {
  const std::string& dir = options.webviewDataDir;
  if (dir.empty()) {
    dataManager = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string cache = dir + "/cache";
    dataManager = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
  }
  startNetworkProcess(dataManager);
  context = newPageContext(dataManager);
  // Per context, so the private browser's web processes, which run any site's scripts, keep
  // the JIT; a missing folder only means the page keeps it too. Set before this context loads
  // anything, so its first web process already has it.
  if (!options.pageProcessDir.empty())
    webkit_web_context_set_web_extensions_directory(context, options.pageProcessDir.c_str());
  // One page that never navigates, its files already in memory: no page cache and no memory
  // cache of resources that would only hold a second copy. (A file fetched ahead and not yet
  // used is dropped too, so the page defers its scripts rather than let them be fetched ahead.)
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context, kScheme, &Impl::serveAsset, new std::weak_ptr<Impl>(weak_from_this()),
      [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
  // Secure: the page may fetch https addresses and show remote media without mixed-content
  // blocks. CORS-enabled: its own fetches of velmo:// files work.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content = webkit_user_content_manager_new();
  std::string glue = bridgeScript();
  glue.replace(glue.find(kTokenMark), std::string_view(kTokenMark).size(), token);
  const gchar* allow[] = {kPagePattern, nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(glue.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  chooseDrawing(view);
  heapRelease = std::make_unique<SettledMemory>(view);
  webkit_web_view_set_zoom_level(view, 1.0);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     // The page before lets go of its events stream itself, and the new page
                     // opens its own, which ends any stream left over.
                     if (event == WEBKIT_LOAD_COMMITTED) ++impl->pageGeneration;
                     if (event == WEBKIT_LOAD_FINISHED) {
                       impl->domReady();
                       impl->heapChanged();
                     }
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<Impl*>(data)->pageProcessEnded(reason);
                   }),
                   this);
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     if (e->button == GDK_BUTTON_PRIMARY && e->type == GDK_BUTTON_PRESS) {
                       impl->primaryDown = true;
                       impl->pressX = e->x_root;
                       impl->pressY = e->y_root;
                       impl->pressTime = e->time;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     if (e->button == GDK_BUTTON_PRIMARY) impl->primaryDown = false;
                     impl->heapChanged();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->heapChanged();
                     return FALSE;
                   }),
                   this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.minWidth;
  hints.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), options.frameless ? FALSE : TRUE);
  css = gtk_css_provider_new();
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_add_class(style, "velmo-main");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  // Pinch zoom off: a zoom gesture on the window claims two-finger pinches before the page
  // sees them.
  pinchBlock = gtk_gesture_zoom_new(window);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(pinchBlock), GTK_PHASE_CAPTURE);
  g_signal_connect(pinchBlock, "begin",
                   G_CALLBACK(+[](GtkGesture* g, GdkEventSequence*, gpointer) {
                     gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_CLAIMED);
                   }),
                   nullptr);

  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->requestClose();
                     return TRUE;
                   }),
                   this);
  // Hidden or shown, by the program or from outside (the window is repainted whole when shown).
  for (const char* mapping : {"map-event", "unmap-event"}) {
    g_signal_connect(window, mapping, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->heapChanged();
                       return FALSE;
                     }),
                     this);
  }
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     auto* d = static_cast<Impl*>(data);
                     const bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     if (d->iconified.exchange(iconified) != iconified) d->windowChanged();
                     return FALSE;
                   }),
                   this);

  // The GTK theme is set once the page's load has started its web process (see run()).
  applyBackground(themeBackground(options.lightMode));
  foreground.start([this] { windowChanged(); });
  return {};
}

void DesktopShell::Impl::destroy() {
  // The web process would otherwise linger until its own watchdog notices the closed link.
  if (view != nullptr) webkit_web_view_terminate_web_process(view);
  if (reloadTimer != 0) g_source_remove(std::exchange(reloadTimer, 0));
  foreground.stop();
  events.close();
  if (window != nullptr) gtk_widget_destroy(window);
  heapRelease.reset();
  window = nullptr;
  view = nullptr;
  if (pinchBlock) g_object_unref(pinchBlock);
  if (css) g_object_unref(css);
  if (content) g_object_unref(content);
  if (context) g_object_unref(context);
  if (dataManager) g_object_unref(dataManager);
  pinchBlock = nullptr;
  css = nullptr;
  content = nullptr;
  context = nullptr;
  dataManager = nullptr;
  // Lets GTK finish the window's teardown; jobs posted for this shell are dropped by `ended`.
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

DesktopShell::DesktopShell(WindowOptions options, ShellHooks hooks)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->hooks = std::move(hooks);
}

DesktopShell::~DesktopShell() {
  impl_->waitPrepared();
  if (impl_->started && !impl_->ended) {
    impl_->ended = true;
    impl_->destroy();
  }
}

Status DesktopShell::run() {
  Impl& d = *impl_;
  if (d.started) return makeError("the window has already run");
  const bool display = gtk_init_check(nullptr, nullptr);
  d.shell = this;
  d.holdUntilPrepared();
  if (!display) {
    // Made whether or not there is a window to show it in, as before any window existed.
    d.startPreparing();
    d.waitPrepared();
    return makeError("cannot open display");
  }
  d.started = true;
  d.uiThread = std::this_thread::get_id();
  if (Status s = d.build(); !s) {
    d.startPreparing();
    d.waitPrepared();
    d.ended = true;
    d.destroy();
    return s;
  }
  // The page loads before the program has finished its start, so the web process starts
  // meanwhile; nothing of the page reaches the hooks until they are settled.
  webkit_web_view_load_uri(d.view, kStartURL);
  // Still before anything is drawn: the theme's reload is the GTK thread's longest step in
  // making the window, and the web process needs no answer from it while it starts.
  d.setLightTheme(d.options.lightMode);
  // Only now: on two cores, the program's own making and the certificate probe would otherwise
  // take the GTK thread's turns while it makes the web context and view, delaying the web
  // process, which starts with the load. They still have the web process's start to finish in.
  d.startPreparing();
  if (d.settled) {
    if (d.hooks.startup) d.hooks.startup(this);
    if (!d.options.startHidden) gtk_widget_show(d.window);
  }
  if (!d.closing) {
    d.looping = true;
    gtk_main();
    d.looping = false;
  }
  // Left before the program was made: it is waited for, and never started.
  d.waitPrepared();
  // The user asked to leave: the window goes at once, whatever the clean-up still waits for.
  if (d.window) {
    gtk_widget_hide(d.window);
    for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }
  if (d.settled && d.hooks.shutdown) d.hooks.shutdown();
  d.ended = true;
  d.destroy();
  return {};
}

void DesktopShell::secondInstance() {
  impl_->post([](Impl& d) {
    if (!d.settled) {
      d.heldSecondInstance = true;
    } else if (d.hooks.secondInstance) {
      d.hooks.secondInstance();
    }
  });
}

void DesktopShell::emit(const std::string& name, const OrderedJson& payload) {
  // One line per event: JSON text never holds a bare line break.
  impl_->enqueueEvent("[" + jsString(name) + "," + dumpJson(payload) + "]\n");
}

void DesktopShell::show() {
  impl_->post([](Impl& d) {
    if (!d.window) return;
    gtk_widget_show(d.window);
    gtk_window_deiconify(GTK_WINDOW(d.window));
    gtk_window_present(GTK_WINDOW(d.window));
  });
}

void DesktopShell::hide() {
  impl_->post([](Impl& d) {
    if (d.window) gtk_widget_hide(d.window);
  });
}

bool DesktopShell::isMinimised() { return impl_->iconified; }

void DesktopShell::minimise() {
  impl_->post([](Impl& d) {
    if (d.window) gtk_window_iconify(GTK_WINDOW(d.window));
  });
}

bool DesktopShell::isForeground() {
  // Read by the window watcher on its own thread: a flag kept from focus events, so that asking
  // never wakes the GTK thread.
  return !impl_->ended && impl_->foreground.active();
}

void DesktopShell::setTitle(const std::string& title) {
  impl_->post([title](Impl& d) {
    if (d.window) gtk_window_set_title(GTK_WINDOW(d.window), title.c_str());
  });
}

void DesktopShell::setTaskbarIcon(const std::string& path) {
  if (path.empty() || !fileExists(path)) return;
  impl_->post([path](Impl& d) {
    if (!d.window) return;
    // The file's own size for the large icon, 32×32 for the small one; each only when it loads.
    GList* icons = nullptr;
    if (GdkPixbuf* big = gdk_pixbuf_new_from_file(path.c_str(), nullptr)) icons = g_list_append(icons, big);
    if (GdkPixbuf* small = gdk_pixbuf_new_from_file_at_size(path.c_str(), 32, 32, nullptr)) {
      icons = g_list_append(icons, small);
    }
    if (!icons) return;
    gtk_window_set_icon_list(GTK_WINDOW(d.window), icons);
    g_list_free_full(icons, g_object_unref);
  });
}

void DesktopShell::setCaptureExcluded(bool excluded) {
  // X11 and Wayland offer no way for a window to keep itself out of screen captures.
  static std::once_flag told;
  if (excluded) std::call_once(told, [] { logLine("capture exclusion: not available on this desktop"); });
}

void DesktopShell::setLightTheme(bool light) {
  impl_->post([light](Impl& d) { d.setLightTheme(light); });
}

void DesktopShell::setBackground(int r, int g, int b, int a) {
  impl_->post([c = Rgba{r, g, b, a}](Impl& d) { d.applyBackground(c); });
}

void DesktopShell::quit() {
  impl_->post([](Impl& d) { d.requestClose(); });
}

bool DesktopShell::copyText(const std::string& text) {
  return impl_->query<bool>(false, [text](Impl& d) {
    if (!d.window) return false;
    GtkClipboard* clipboard =
        gtk_widget_get_clipboard(d.window, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    return true;
  });
}

bool DesktopShell::openURL(const std::string& url) {
  return impl_->query<bool>(false, [url](Impl& d) {
    GError* error = nullptr;
    gboolean ok = gtk_show_uri_on_window(d.window ? GTK_WINDOW(d.window) : nullptr, url.c_str(),
                                         GDK_CURRENT_TIME, &error);
    if (!ok) {
      logLine(std::string("open url: ") + (error ? error->message : "failed"));
      g_clear_error(&error);
    }
    return ok == TRUE;
  });
}

int DesktopShell::pageHeapReleases() {
  return impl_->query<int>(0, [](Impl& d) { return d.heapRelease ? d.heapRelease->pageReleases() : 0; });
}

void DesktopShell::evaluateScript(const std::string& script,
                                  std::function<void(bool ok, const std::string& result)> done) {
  impl_->post([script, done = std::move(done)](Impl& d) mutable {
    if (!d.view) {
      done(false, "no page");
      return;
    }
    using Done = std::function<void(bool, const std::string&)>;
    webkit_web_view_evaluate_javascript(
        d.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> cb(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*cb)(false, error ? error->message : "script failed");
            g_clear_error(&error);
            return;
          }
          gchar* json = jsc_value_to_json(value, 0);
          (*cb)(true, json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        },
        new Done(std::move(done)));
  });
}

void DesktopShell::snapshotPng(std::function<void(std::string png)> done) {
  impl_->post([done = std::move(done)](Impl& d) mutable {
    using Done = std::function<void(std::string)>;
    if (!d.view) {
      done({});
      return;
    }
    webkit_web_view_get_snapshot(
        d.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> cb(static_cast<Done*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          std::string png;
          if (surface) {
            cairo_surface_write_to_png_stream(
                surface,
                [](void* closure, const unsigned char* bytes, unsigned int length) {
                  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes),
                                                             length);
                  return CAIRO_STATUS_SUCCESS;
                },
                &png);
            cairo_surface_destroy(surface);
          }
          (*cb)(std::move(png));
        },
        new Done(std::move(done)));
  });
}

}  // namespace velmo
