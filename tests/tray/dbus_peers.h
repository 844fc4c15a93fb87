// D-Bus peers for the tray's tests: a private session bus for this test process, a small
// StatusNotifierWatcher and a small notification server, each on a connection of its own. Their
// handlers run on the default main context, which the tests drive with pumpUntil.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo::test {

using namespace std::chrono_literals;

// Starts one dbus-daemon for this process (ended at exit) and points the session bus at it;
// false when it cannot be started. Call before anything touches the session bus.
bool privateSessionBus();
// The same for the system bus (DBUS_SYSTEM_BUS_ADDRESS), a second daemon of its own.
bool privateSystemBus();

// Runs the default main context until `pred` holds or `timeout` passes.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// A new connection to the private session bus, or with `system` to the private system bus.
GDBusConnection* connectBus(bool system = false);
// Asks the bus for a well-known name; true when this connection now owns it.
bool requestName(GDBusConnection* c, const char* name);

// A method call answered while the main context runs; nullopt on an error or after 10 s.
std::optional<GVariant*> call(GDBusConnection* c, const std::string& dest, const std::string& path,
                              const std::string& iface, const std::string& method,
                              GVariant* params);

struct RegisteredItem {
  std::string sender;
  std::string service;  // what the item passed: an object path or a bus name
};

class TestWatcher {
 public:
  // When `vanishOnRegister` the watcher drops its name and connection the moment an item
  // registers, without answering.
  explicit TestWatcher(bool vanishOnRegister = false);
  ~TestWatcher();
  bool owned() const { return owned_; }
  std::vector<RegisteredItem> items;
  void stop();

 private:
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data);
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* prop, GError**, gpointer data);
  GDBusConnection* conn_ = nullptr;
  guint object_ = 0;
  bool owned_ = false;
  bool vanishOnRegister_ = false;
};

struct ReceivedNotice {
  std::string app, summary, body;
  bool suppressSound = false;
};

class TestNotificationServer {
 public:
  enum class Mode { answer, fail, silent };
  explicit TestNotificationServer(Mode mode = Mode::answer);
  ~TestNotificationServer();
  Mode mode;
  std::vector<ReceivedNotice> notices;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data);
  GDBusConnection* conn_ = nullptr;
  guint object_ = 0;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

// One row of a dbusmenu layout.
struct MenuRow {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// The item's title, icon name and menu path, read through the item's own properties.
std::optional<std::string> itemProperty(GDBusConnection* c, const RegisteredItem& item,
                                        const std::string& name);
// The visible top-level rows of the item's menu (com.canonical.dbusmenu GetLayout).
std::optional<std::vector<MenuRow>> menuLayout(GDBusConnection* c, const RegisteredItem& item);
// Sends Event(id, "clicked") to the item's menu.
bool clickMenu(GDBusConnection* c, const RegisteredItem& item, int id);

}  // namespace velmo::test
