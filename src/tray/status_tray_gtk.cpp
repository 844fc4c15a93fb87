/*
 * Draws what TrayModel decides as an app indicator with a GTK menu, and sends notices through
 * libnotify. startTray looks for a place to show an icon, then builds a StatusTray that remembers
 * its creating thread as the GTK thread. Changes asked for on other threads reach the indicator as
 * idle jobs, while notices skip the main loop and pass through a bounded queue to a detached
 * worker. Menu picks return through activated() to the model, which calls the application's
 * handlers.
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/thread_name.h"
#include "tray/status_tray.h"
#include "tray/tray_model.h"

namespace velmo {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Notices waiting behind a server that does not answer are dropped beyond this.
constexpr std::size_t kMaxPendingNotices = 8;

// Asks the bus daemon whether the watcher's name has an owner. The call blocks for up to 2000 ms;
// an unreachable bus, an error and a timeout all count as no watcher.
bool watcherPresent() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// An XEmbed tray shows itself by owning a selection named after the X screen, _NET_SYSTEM_TRAY_S0
// for screen 0. The Xlib calls need an X11 display, so another GDK backend or no display gives
// false.
bool xembedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// Sends notices one after another from a thread of its own: libnotify waits for the server's
// answer, and a server that never answers must not hold up the main loop.
class NoticeSender {
 public:
  NoticeSender() {
    // The thread owns its share of the queue, so the sender may go away while a call is stuck.
    std::thread([q = q_] {
      nameThisThread("tray-notice");
      run(*q);
    }).detach();
  }
  // Raises the flag and wakes the worker without joining it, so destruction does not wait for the
  // server. Notices still queued are discarded, because run() tests stop before taking the next
  // one.
  ~NoticeSender() {
    {
      std::lock_guard lock(q_->mu);
      q_->stop = true;
    }
    q_->cv.notify_all();
  }
  void send(TrayNotice n) {
    {
      std::lock_guard lock(q_->mu);
      // The notice being shown has already left the queue, so eight more can wait behind it. When
      // the queue is full the new notice is lost, not the oldest.
      if (q_->stop || q_->pending.size() >= kMaxPendingNotices) return;
      q_->pending.push_back(std::move(n));
    }
    q_->cv.notify_all();
  }

 private:
  // Shared by the sender and its worker; mu guards pending and stop, and whichever side lets go
  // last frees it.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<TrayNotice> pending;
    bool stop = false;
  };

  static void run(Queue& q) {
    for (;;) {
      TrayNotice n;
      {
        std::unique_lock lock(q.mu);
        // The predicate also catches a notice or a stop that came before the worker first waited,
        // when the notification itself had no listener.
        q.cv.wait(lock, [&] { return q.stop || !q.pending.empty(); });
        if (q.stop) return;
        n = std::move(q.pending.front());
        q.pending.pop_front();
      }
      // mu is released by now, so send() and the destructor do not block while the server is being
      // called.
      NotifyNotification* note =
          notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
      notify_notification_set_hint(note, "suppress-sound", g_variant_new_boolean(TRUE));
      GError* error = nullptr;
      if (!notify_notification_show(note, &error)) {
        logLine(std::string("tray: notice not shown: ") + (error ? error->message : "failed"));
        g_clear_error(&error);
      }
      g_object_unref(note);
    }
  }

  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
};

}  // namespace

// Must be owned by a shared_ptr: onUi() relies on weak_from_this(), and an empty weak pointer
// would turn jobs from other threads into nothing. The indicator fields have no lock and count on
// being used on the GTK thread; noticeMu_ covers the sender alone.
class StatusTray : public Tray, public std::enable_shared_from_this<StatusTray> {
 public:
  explicit StatusTray(trayHandler h) : model_(std::move(h)), ui_(std::this_thread::get_id()) {}
  ~StatusTray() override { release(); }

  bool start() {
    const std::string icon = iconFile("default");
    indicator_ = app_indicator_new("velmo", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return false;
    iconKey_ = "default";
    const std::string tip = model_.tip();
    app_indicator_set_title(indicator_, tip.c_str());
    app_indicator_set_icon_full(indicator_, icon.c_str(), tip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    rebuildMenu();
    // GLib reports the name's present state once, then its changes. If a watcher is running, that
    // first report finds watcherLost_ false and changes nothing; on an XEmbed-only desktop it is a
    // vanish, so a watcher that starts later gets the item redrawn.
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              &StatusTray::watcherAppeared, &StatusTray::watcherVanished, this,
                              nullptr);
    return true;
  }

  // The model stores and cuts the tip on the calling thread; drawing follows on the GTK thread
  // with whatever icon is current by then. Rebuilding the menu reads the tunnel state afresh for
  // the connection entry.
  void SetTip(const std::string& text) override {
    const std::string shown = model_.SetTip(text);
    onUi([shown](StatusTray& t) {
      t.show(t.iconKey_, shown);
      t.rebuildMenu();
    });
  }

  void Notify(const std::string& title, const std::string& text) override {
    std::optional<TrayNotice> n = model_.notice(title, text);
    if (!n) return;
    // Keeps release() from destroying the sender during send(). Once released, notices_ is null
    // and the notice is dropped.
    std::lock_guard lock(noticeMu_);
    if (notices_) notices_->send(std::move(*n));
  }

  void ApplyPrivacy() override {
    onUi([](StatusTray& t) {
      const TrayLook look = t.model_.privacyLook();
      t.show(look.iconKey, look.tip);
      t.rebuildMenu();
    });
  }

  // From another thread this only queues the release, so the icon may still be visible when the
  // call returns.
  void Remove() override {
    onUi([](StatusTray& t) { t.release(); });
  }

 private:
  // Runs `f` on the GTK thread: at once when already there.
  void onUi(std::function<void(StatusTray&)> f) {
    if (std::this_thread::get_id() == ui_) {
      f(*this);
      return;
    }
    struct Job {
      std::weak_ptr<StatusTray> tray;
      std::function<void(StatusTray&)> f;
    };
    // The job holds a weak reference, so a waiting job does not keep the tray alive; if the tray
    // is gone by then, f is skipped. The destroy callback frees the job in either case.
    auto* job = new Job{weak_from_this(), std::move(f)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          if (auto t = j->tray.lock()) j->f(*t);
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  std::string iconFile(const std::string& key) const {
    const auto& h = model_.handler();
    return h.iconPath ? h.iconPath(key) : std::string();
  }

  // The library has no tooltip: the tip is the item's title and its icon's description. An
  // empty tip (a text that could not be shown) would make the library show the program's file
  // name instead, so the item keeps the application's name.
  void show(const std::string& iconKey, const std::string& tip) {
    if (!indicator_) return;
    iconKey_ = iconKey;
    const std::string icon = iconFile(iconKey);
    const std::string title = tip.empty() ? "Velmo" : tip;
    app_indicator_set_icon_full(indicator_, icon.c_str(), title.c_str());
    app_indicator_set_title(indicator_, title.c_str());
  }

  void rebuildMenu() {
    if (!indicator_) return;
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    // A separator gets neither an id nor a signal, so it cannot reach activated(). For state "on"
    // the rows are open, disconnect, separator and quit, which makes "open" the first entry.
    for (const TrayMenuEntry& e : model_.menu()) {
      GtkWidget* item = e.id == 0 ? gtk_separator_menu_item_new()
                                  : gtk_menu_item_new_with_label(e.label.c_str());
      if (e.id != 0) {
        gtk_widget_set_sensitive(item, e.enabled ? TRUE : FALSE);
        g_object_set_data(G_OBJECT(item), "velmo-command", GINT_TO_POINTER(e.id));
        g_signal_connect(item, "activate", G_CALLBACK(&StatusTray::activated), this);
        if (!first) first = item;
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A middle click does what the first entry does.
    app_indicator_set_secondary_activate_target(indicator_, first);
  }

  static void activated(GtkMenuItem* item, gpointer data) {
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "velmo-command"));
    static_cast<StatusTray*>(data)->model_.command(id);
  }

  static void watcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* t = static_cast<StatusTray*>(data);
    if (!t->watcherLost_) return;
    t->watcherLost_ = false;
    // A new watcher (the panel was restarted): the item comes back as it was.
    const TrayLook look = t->model_.restoredLook();
    t->show(look.iconKey, look.tip);
    t->rebuildMenu();
  }

  static void watcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<StatusTray*>(data)->watcherLost_ = true;
  }

  // Each handle is cleared after use, so Remove() followed by the destructor does the work once.
  // The watch goes first because its callbacks hold a raw pointer to this object. Jobs still
  // queued then find indicator_ null, and show() and rebuildMenu() return early.
  void release() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    std::lock_guard lock(noticeMu_);
    notices_.reset();
  }

  TrayModel model_;
  const std::thread::id ui_;
  AppIndicator* indicator_ = nullptr;
  std::string iconKey_ = "default";
  guint watch_ = 0;
  bool watcherLost_ = false;
  std::mutex noticeMu_;
  std::unique_ptr<NoticeSender> notices_ = std::make_unique<NoticeSender>();
};

std::shared_ptr<Tray> startTray(trayHandler h) {
  if (!watcherPresent() && !xembedTrayPresent()) {
    logLine("tray: no StatusNotifierWatcher and no XEmbed tray; running without an icon");
    return nullptr;
  }
  if (!notify_is_initted() && !notify_init("Velmo")) logLine("tray: notices unavailable");
  // Has to happen on the GTK thread, since the constructor records the current thread as the one
  // that onUi() targets.
  auto tray = std::make_shared<StatusTray>(std::move(h));
  if (!tray->start()) {
    logLine("tray: the status item could not be created");
    return nullptr;
  }
  return tray;
}

}  // namespace velmo
