// A private browser run on the test's GTK loop against real peers on loopback: the reference
// helper (velmo-node) as the tunnel, an HTTPS origin whose certificate comes from a test CA
// trusted only on the run's web context, and a plain HTTP listener that nothing may reach.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser_gtk.h"
#include "browser/browser_window.h"
#include "common/files.h"
#include "helper/harness.h"
#include "store/store.h"
#include "test_support/temp_dir.h"
#include "tunnel/tunnel.h"

namespace velmo::test {

// Who holds the client end of a connection whose client port is `port`: the executable path.
inline std::string clientOwner(int port) {
  // Filtering on the source port picks the client's socket. The server's socket for the same
  // loopback connection has the listener's port as its source.
  const std::string cmd = "ss -tnpH '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // For "pid=1234,fd=20" the offset 4 skips "pid=" and atoi stops at the comma, giving 1234.
  // Without a pid the raw output is returned, so a failed lookup shows up in the test's message.
  const size_t at = out.find("pid=");
  if (at == std::string::npos) return "unknown: " + out;
  const int pid = std::atoi(out.c_str() + at + 4);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "pid " + std::to_string(pid) : exe.string();
}

// Records every request it gets: path and the executable that opened the connection.
class Origin {
 public:
  explicit Origin(bool https) {
    const TestCerts& c = testCerts();
    if (https) {
      server_ = std::make_unique<httplib::SSLServer>(c.serverCert.c_str(), c.serverKey.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    // This runs before route lookup, so a path with no route is recorded too. That is how a
    // request for /framed or /redirected would show on the plain listener. Unhandled lets normal
    // routing go on.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // The lookup happens while the client still waits for its answer, so its socket is still
      // open. It runs a subprocess, so it stays outside the lock.
      std::string owner = clientOwner(req.remote_port);
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      owners_.insert(owner);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The connection closes after one request, so the owner is looked up afresh for a new
    // connection each time.
    server_->set_keep_alive_max_count(1);
    // Binding before the thread starts fixes port_ before another thread can read it, and a
    // system-chosen port keeps the two origins from clashing.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor returns once the server is running, so url() works at once. Routes are added
    // afterwards through server(), and must be in place before the request that needs them.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Origin() {
    // stop() makes listen_after_bind return, which lets the join finish. The thread uses server_,
    // so it must end before the members go.
    server_->stop();
    thread_.join();
  }
  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returning a copy lets the caller loop without the lock while server threads append.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  bool saw(const std::string& path) {
    // The match is exact and the recorded path has no query, so a search for "/search?q=x" is
    // found as "/search".
    for (const auto& p : paths()) {
      if (p == path) return true;
    }
    return false;
  }
  std::set<std::string> owners() {
    std::lock_guard lock(mu_);
    return owners_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_;
  // Being a set, it holds one entry however many requests a program makes, so a test can compare
  // it with a single expected path.
  std::set<std::string> owners_;
};

inline void page(httplib::Server& s, const std::string& path, const std::string& title,
                 const std::string& body = "") {
  // Title and body are captured by value because the handler outlives this call. They enter the
  // HTML unescaped, which lets /frame pass an iframe.
  s.Get(path, [title, body](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html><head><meta charset=utf-8><title>" + title +
                        "</title></head><body>" + body + "</body></html>",
                    "text/html; charset=utf-8");
  });
}

// What a window manager reports when it iconifies or maximises a window (none runs under Xvfb).
inline void setWindowState(GtkWidget* w, GdkWindowState changed, GdkWindowState now) {
  GdkEvent* e = gdk_event_new(GDK_WINDOW_STATE);
  // gdk_event_free drops a reference on the event's window, so one is taken here. The widget must
  // be realized, or it has no window yet.
  e->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  // The mask says which bits flipped and the state says what holds now: iconifying passes
  // ICONIFIED for both, restoring passes ICONIFIED and then 0.
  e->window_state.changed_mask = changed;
  e->window_state.new_window_state = now;
  gboolean handled = FALSE;
  g_signal_emit_by_name(w, "window-state-event", e, &handled);
  gdk_event_free(e);
}

// The run lives on the runner thread while the test thread turns the GTK loop. Tests must
// therefore wait with pumpUntil or pumpFor, since a plain blocking wait would stall the browser's
// window.
class BrowserWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display";
    ASSERT_FALSE(testCerts().caCert.empty());
    // One home for the whole process, as the program has: WebKit keeps process-wide state.
    static TempDir home;
    // These are set before GTK starts because GLib caches such folders on first use. The static
    // local hides the member of the same name, which holds a start page.
    for (const char* var : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR"}) {
      const std::string p = home.path(std::string("env-") + var);
      ASSERT_TRUE(makeDirs(p).ok());
      ::setenv(var, p.c_str(), 1);
    }
    homeDir = home.root();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    root = tmp.path("data");
    ASSERT_TRUE(makeDirs(root).ok());
    store = Store::loadStore(joinPath(root, "settings.json"));

    page(origin.server(), "/", "Home");
    page(origin.server(), "/second", "Second");
    page(origin.server(), "/popup", "Popup");
    page(origin.server(), "/userinfo", "Userinfo");
    page(origin.server(), "/frame", "Frame", "<iframe src='" + plain.url("/framed") + "'></iframe>");
    origin.server().Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.url("/redirected"));
    });
    origin.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"velmo-secret.bin\"");
      res.set_content("secret", "application/octet-stream");
    });
    origin.server().Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "application/x-velmo-unknown");
    });
    page(plain.server(), "/", "Plain");

    std::string cfg = writeConfig(tmp, psiphonConfig());
    ASSERT_TRUE(node.start({"-config", cfg, "-dataRootDirectory", tmp.root(), "-serverList", tmp.path("list")},
                           {{"VELMO_CHECK_URL", check.url()}}));
    const int port = node.httpPort();
    ASSERT_GT(port, 0);
    // A proxy port alone does not show that a tunnel is up, so the snapshot turns "on" after this
    // notice. A notice without a count reads as 0 and is passed over.
    ASSERT_TRUE(node.waitNotice("Tunnels", std::chrono::seconds(30),
                                [](const Json& d) { return d.value("count", 0) == 1; }));
    snap.state = "on";
    snap.connectedAt = 1000;
    snap.httpPort = port;
  }

  void TearDown() override {
    // After a skipped or failed SetUp no runner exists. Otherwise the loop must keep turning while
    // the run winds down, or the join could wait on work meant for this thread.
    if (runner.joinable()) {
      setState("off");
      pumpUntil([&] { return done.load(); }, std::chrono::seconds(20));
      runner.join();
    }
  }

  browserHandler handler() {
    browserHandler h;
    h.store = store;
    h.snapshot = [this] {
      std::lock_guard lock(snapMu);
      return snap;
    };
    h.quitting = [] { return false; };
    h.showMain = [this] { ++shownMain; };
    h.lockOnHide = [this] { ++locks; };
    h.minimiseMain = [this] { ++minimised; };
    h.profileRoot = root;
    // A test that wants another start page sets the member before start(), which builds the
    // handler.
    h.home = home.empty() ? origin.url("/") : home;
    h.search = origin.url("/search?q=");
    h.life = life;
    const std::string cert = testCerts().serverCert;
    h.prepareContext = [cert](void* context) {
      GTlsCertificate* c = g_tls_certificate_new_from_file(cert.c_str(), nullptr);
      ASSERT_NE(c, nullptr);
      // The exception covers this one certificate, for this host, on this context; other
      // certificates are still checked as usual.
      webkit_web_context_allow_tls_certificate_for_host(static_cast<WebKitWebContext*>(context), c, "127.0.0.1");
      g_object_unref(c);
    };
    return h;
  }

  void setState(const std::string& state) {
    std::lock_guard lock(snapMu);
    snap.state = state;
  }

  // Runs the GTK loop on this thread until `pred` holds (false after the timeout).
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      // FALSE keeps each iteration from blocking, so pending events are drained and the predicate
      // is tested again after a short sleep.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last test catches a condition that came true during the final round.
    return pred();
  }
  void pumpFor(std::chrono::milliseconds d) {
    pumpUntil([] { return false; }, d);
  }

  // Starts a run the way the App's task does and waits for its first tab.
  void start() {
    // Cleared before the thread starts, so a second run is not taken for finished. The earlier
    // runner must be joined first, as assigning over a joinable thread ends the process.
    done = false;
    runner = std::thread([this, h = handler()] {
      // The result is stored before the atomic flag, so a test may read it once done is true.
      result = runPrivateBrowserWindow(h);
      done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return window() != nullptr && views().size() == 1; }));
  }

  GtkWidget* window() {
    auto s = currentBrowserSession();
    // With no session or window this is null, and widgets(), views() and control() then come back
    // empty or null instead of failing.
    return s ? reinterpret_cast<GtkWidget*>(s->window.load()) : nullptr;
  }

  static void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
    out.push_back(w);
    if (GTK_IS_CONTAINER(w)) {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* k = kids; k; k = k->next) collect(GTK_WIDGET(k->data), out);
      g_list_free(kids);
    }
  }
  std::vector<GtkWidget*> widgets() {
    std::vector<GtkWidget*> all;
    if (GtkWidget* w = window()) collect(w, all);
    return all;
  }
  std::vector<WebKitWebView*> views() {
    std::vector<WebKitWebView*> out;
    for (GtkWidget* w : widgets()) {
      if (WEBKIT_IS_WEB_VIEW(w)) out.push_back(WEBKIT_WEB_VIEW(w));
    }
    return out;
  }
  WebKitWebView* activeView() {
    for (WebKitWebView* v : views()) {
      if (gtk_widget_get_visible(GTK_WIDGET(v))) return v;
    }
    return nullptr;
  }
  GtkWidget* control(int id) {
    for (GtkWidget* w : widgets()) {
      // An untagged widget reads as 0, so ids passed here must not be 0.
      if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "velmo-id")) == id) return w;
    }
    return nullptr;
  }
  void click(int id) {
    GtkWidget* b = control(id);
    ASSERT_NE(b, nullptr) << id;
    gtk_button_clicked(GTK_BUTTON(b));
  }
  void enterAddress(const std::string& text) {
    GtkWidget* e = control(kAddress);
    ASSERT_NE(e, nullptr);
    gtk_entry_set_text(GTK_ENTRY(e), text.c_str());
    g_signal_emit_by_name(e, "activate");
  }
  std::string label(int id) {
    GtkWidget* w = control(id);
    if (!w) return "";
    if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
    if (GTK_IS_BUTTON(w)) return browserButtonText(w);
    return "";
  }
  std::string uriOf(WebKitWebView* v) {
    const char* u = v ? webkit_web_view_get_uri(v) : nullptr;
    return u ? u : "";
  }
  // Runs an async function body in the page and gives its result as JSON text.
  std::string call(WebKitWebView* v, const std::string& body) {
    struct Out {
      bool done = false;
      std::string value;
    } out;
    webkit_web_view_call_async_javascript_function(
        v, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (value) {
            char* json = jsc_value_to_json(value, 0);
            // A body of "return 1 + 1" gives "2". One that returns nothing has no JSON form and
            // gives "undefined", while a thrown error takes the other branch.
            o->value = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          } else {
            o->value = std::string("error: ") + (err ? err->message : "?");
            if (err) g_error_free(err);
          }
          o->done = true;
        },
        &out);
    pumpUntil([&] { return out.done; });
    return out.value;
  }
  std::vector<std::string> profiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing root gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
      if (e.path().filename().string().starts_with("private-session-")) out.push_back(e.path().string());
    }
    return out;
  }
  int visibleToplevels() {
    int n = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      // The list covers the whole process, and the type check leaves out popups such as menus and
      // tooltips.
      if (gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
          gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) {
        ++n;
      }
    }
    g_list_free(all);
    return n;
  }

  // Members are destroyed in reverse order, so the folder declared first outlasts the node and
  // servers below it.
  TempDir tmp;
  std::string homeDir;
  std::string root;
  std::shared_ptr<Store> store;
  CheckServer check;
  Origin origin{true};
  Origin plain{false};
  NodeProcess node;
  // Guards snap, which setState changes on the test thread while the run reads copies through its
  // snapshot callback.
  std::mutex snapMu;
  VPNSnapshot snap;
  std::string home;
  ContextPtr life = Context::background();
  std::thread runner;
  std::atomic<bool> done{false};
  Status result;
  std::atomic<int> shownMain{0}, locks{0}, minimised{0};
};

}  // namespace velmo::test
