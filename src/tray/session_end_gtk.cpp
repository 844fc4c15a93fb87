#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "tray/session_end.h"

namespace velmo {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionManager = "org.gnome.SessionManager";
constexpr const char* kSessionManagerPath = "/org/gnome/SessionManager";
constexpr const char* kClientPrivate = "org.gnome.SessionManager.ClientPrivate";

class SessionEndWatch : public SessionEnd {
 public:
  explicit SessionEndWatch(trayHandler h) : h_(std::move(h)) {}

  ~SessionEndWatch() override {
    for (guint id : sources_) g_source_remove(id);
    if (system_) {
      if (shutdownSignal_) g_dbus_connection_signal_unsubscribe(system_, shutdownSignal_);
      g_object_unref(system_);
    }
    if (session_) {
      if (clientSignal_) g_dbus_connection_signal_unsubscribe(session_, clientSignal_);
      g_object_unref(session_);
    }
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (inhibitor_ >= 0) ::close(inhibitor_);
    // A finishing end path and late D-Bus answers must not reach this object any more.
    *alive_ = false;
  }

  void install() {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
      sources_.push_back(g_unix_signal_add(sig, &SessionEndWatch::onSignal, this));
    }
    watchLogind();
    registerWithSessionManager();
  }

  bool ending() const override { return ending_.load(); }

  void detach() override {
    ending_ = true;
    h_ = trayHandler{};
    // Sources of their own that are never removed: removing the last source of a signal would
    // give it back its default action, and a late SIGTERM would then kill the exiting process.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
      g_unix_signal_add(sig, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    }
  }

 private:
  // A callback's view of this object: nothing once it is gone.
  struct Ref {
    std::shared_ptr<bool> alive;
    SessionEndWatch* self;
    SessionEndWatch* get() const { return *alive ? self : nullptr; }
  };
  Ref* ref() { return new Ref{alive_, this}; }

  static gboolean onSignal(gpointer data) {
    static_cast<SessionEndWatch*>(data)->begin("signal", nullptr);
    return G_SOURCE_CONTINUE;  // later signals find the end already running
  }

  // Runs trayEndSession away from the main loop (it waits for the helper and the proxy), then,
  // back on the loop, `then` (answering whoever asked) and trayQuit. Only the first request
  // runs the end; a later one's `then` runs once the end is over.
  void begin(const char* why, std::function<void()> then) {
    if (then) pending_.push_back(std::move(then));
    if (finished_) {
      flushPending();
      return;
    }
    if (ending_.exchange(true)) return;
    logLine(std::string("session end: ending (") + why + ")");
    auto alive = alive_;
    auto work = [alive, self = this, end = h_.trayEndSession] {
      if (end) end();
      auto* done = new Ref{alive, self};
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            if (auto* s = static_cast<Ref*>(data)->get()) s->ended();
            return G_SOURCE_REMOVE;
          },
          done, [](gpointer data) { delete static_cast<Ref*>(data); });
    };
    if (h_.go) {
      h_.go(work);
    } else {
      work();
    }
  }

  void ended() {
    finished_ = true;
    flushPending();
    if (h_.trayQuit) h_.trayQuit();
  }

  void flushPending() {
    auto batch = std::move(pending_);
    pending_.clear();
    for (auto& f : batch) f();
  }

  // ---- logind: a delay inhibitor held until the proxy is back ----

  void watchLogind() {
    GError* error = nullptr;
    system_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!system_) {
      logLine(std::string("session end: no system bus: ") + (error ? error->message : "?"));
      g_clear_error(&error);
      return;
    }
    shutdownSignal_ = g_dbus_connection_signal_subscribe(
        system_, kLogin1, kLogin1Manager, "PrepareForShutdown", kLogin1Path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &SessionEndWatch::onPrepareForShutdown, ref(),
        [](gpointer data) { delete static_cast<Ref*>(data); });
    takeInhibitor();
  }

  void takeInhibitor() {
    if (!system_ || inhibitor_ >= 0 || inhibiting_) return;
    inhibiting_ = true;
    g_dbus_connection_call_with_unix_fd_list(
        system_, kLogin1, kLogin1Path, kLogin1Manager, "Inhibit",
        g_variant_new("(ssss)", "shutdown", "Velmo", "恢复系统代理设置", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancel_,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ref> r(static_cast<Ref*>(data));
          GUnixFDList* fds = nullptr;
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(
              G_DBUS_CONNECTION(source), &fds, res, &error);
          int fd = -1;
          if (reply) {
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            if (fds) fd = g_unix_fd_list_get(fds, index, nullptr);
            g_variant_unref(reply);
          } else {
            logLine(std::string("session end: no shutdown inhibitor: ") +
                    (error ? error->message : "?"));
          }
          g_clear_error(&error);
          if (fds) g_object_unref(fds);
          SessionEndWatch* self = r->get();
          if (!self) {
            if (fd >= 0) ::close(fd);
            return;
          }
          self->inhibiting_ = false;
          self->inhibitor_ = fd;
        },
        ref());
  }

  void releaseInhibitor() {
    if (inhibitor_ >= 0) ::close(inhibitor_);
    inhibitor_ = -1;
  }

  static void onPrepareForShutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* params, gpointer data) {
    SessionEndWatch* self = static_cast<Ref*>(data)->get();
    if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(params, "(b)", &start);
    if (start) {
      self->begin("shutdown", [self] { self->releaseInhibitor(); });
    } else {
      // The shutdown was called off: be ready for the next one.
      self->takeInhibitor();
    }
  }

  // ---- GNOME session manager: a registered client that answers once the proxy is back ----

  void registerWithSessionManager() {
    GError* error = nullptr;
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session_) {
      g_clear_error(&error);
      return;
    }
    const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
    g_dbus_connection_call(
        session_, kSessionManager, kSessionManagerPath, kSessionManager, "RegisterClient",
        g_variant_new("(ss)", "velmo", startup ? startup : ""), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel_,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ref> r(static_cast<Ref*>(data));
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          if (!reply) return;  // no session manager here
          const gchar* path = nullptr;
          g_variant_get(reply, "(&o)", &path);
          if (SessionEndWatch* self = r->get()) self->clientRegistered(path);
          g_variant_unref(reply);
        },
        ref());
    // The id is meant for this process only.
    ::unsetenv("DESKTOP_AUTOSTART_ID");
  }

  void clientRegistered(const std::string& path) {
    clientPath_ = path;
    clientSignal_ = g_dbus_connection_signal_subscribe(
        session_, kSessionManager, kClientPrivate, nullptr, path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &SessionEndWatch::onClientSignal, ref(),
        [](gpointer data) { delete static_cast<Ref*>(data); });
  }

  void answerSessionManager() {
    if (!session_ || clientPath_.empty()) return;
    g_dbus_connection_call(session_, kSessionManager, clientPath_.c_str(), kClientPrivate,
                           "EndSessionResponse", g_variant_new("(bs)", TRUE, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void onClientSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* signal, GVariant*, gpointer data) {
    SessionEndWatch* self = static_cast<Ref*>(data)->get();
    if (!self) return;
    if (g_strcmp0(signal, "QueryEndSession") == 0) {
      self->answerSessionManager();
    } else if (g_strcmp0(signal, "EndSession") == 0) {
      self->begin("logout", [self] { self->answerSessionManager(); });
    } else if (g_strcmp0(signal, "Stop") == 0) {
      self->begin("stop", nullptr);
    }
  }

  trayHandler h_;
  std::vector<guint> sources_;
  std::atomic<bool> ending_{false};
  bool finished_ = false;
  std::vector<std::function<void()>> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GCancellable* cancel_ = g_cancellable_new();

  GDBusConnection* system_ = nullptr;
  guint shutdownSignal_ = 0;
  int inhibitor_ = -1;
  bool inhibiting_ = false;

  GDBusConnection* session_ = nullptr;
  guint clientSignal_ = 0;
  std::string clientPath_;
};

}  // namespace

std::unique_ptr<SessionEnd> watchSessionEnd(trayHandler h) {
  auto watch = std::make_unique<SessionEndWatch>(std::move(h));
  watch->install();
  return watch;
}

}  // namespace velmo
