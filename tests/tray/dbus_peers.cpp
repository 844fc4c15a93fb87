/*
 * Starts private bus daemons and puts their addresses in the environment, then plays the desktop's
 * side of the tray and notification protocols on them. The test watcher and notification server
 * each open their own connection, export an object and claim a well-known name; what clients send
 * is recorded for the test to inspect. The free functions at the end act as the tray host, reading
 * an item's properties and menu and clicking its rows. Everything is driven by the default GLib
 * main context, so handlers run only while a test pumps it. A bus must be started before
 * connections to it are opened.
 */
#include "dbus_peers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace velmo::test {

namespace {

// Session bus first, system bus second; 0 means not started and is skipped at exit.
pid_t g_daemons[2] = {0, 0};

// Runs at process exit; waiting after SIGTERM reaps each child.
void endDaemons() {
  for (pid_t pid : g_daemons) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// Starts a dbus-daemon and puts its address into `envVar`.
bool startDaemon(pid_t& pid, const char* envVar) {
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The daemon's stdout becomes the pipe, which is where --print-address=1 writes.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char prog[] = "dbus-daemon";
  char a1[] = "--session";
  // Without forking, the spawned pid stays the daemon's own, so the exit handler signals the right
  // process.
  char a2[] = "--nofork";
  char a3[] = "--print-address=1";
  char* argv[] = {prog, a1, a2, a3, nullptr};
  const int rc = posix_spawnp(&pid, "dbus-daemon", &fa, nullptr, argv, environ);
  // The parent's write end is closed next; otherwise the read loop below would never see end of
  // file if the daemon died without printing.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return false;
  }
  // One exit handler serves both daemons, so it is registered only once.
  static bool registered = false;
  if (!registered) std::atexit(endDaemons);
  registered = true;
  std::string address;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') address += ch;
  ::close(out[0]);
  // End of file came before any address: the daemon did not start properly.
  if (address.empty()) return false;
  ::setenv(envVar, address.c_str(), 1);
  return true;
}

// The XML is a constant of this file, so a parse failure aborts. The callers keep the result in a
// static for the life of the process, as the registered objects refer to it.
GDBusNodeInfo* parse(const char* xml) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_assert(info != nullptr);
  return info;
}

// GDBus checks incoming calls against this description, so onCall sees only the methods listed
// here, with arguments of these types.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

}  // namespace

// The static makes this run once per process; later calls return the first outcome, a failure
// included.
bool privateSessionBus() {
  static bool ready = startDaemon(g_daemons[0], "DBUS_SESSION_BUS_ADDRESS");
  return ready;
}

bool privateSystemBus() {
  static bool ready = startDaemon(g_daemons[1], "DBUS_SYSTEM_BUS_ADDRESS");
  return ready;
}

// True only for reply code 1, primary owner. As queueing is declined, a name somebody else holds
// makes this false at once rather than leaving us waiting in line.
bool requestName(GDBusConnection* c, const char* name) {
  auto reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", name, 4u /* do not queue */));
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(*reply, "(u)", &result);
  g_variant_unref(*reply);
  return result == 1;
}

// Checks the condition before the clock, so one that already holds succeeds without dispatching
// anything. Iterations do not block; the short sleep keeps an idle wait from spinning. Handlers of
// objects exported in this process run inside this call.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Opens a new connection each time instead of GLib's shared one, so every peer has a unique name
// of its own and can be closed without cutting off the others. The message-bus flag makes GLib
// send the initial Hello. Returns null when the address is unset or connecting fails; the caller
// owns the result.
GDBusConnection* connectBus(bool system) {
  const char* address = std::getenv(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
  if (!address) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Makes an asynchronous call and pumps until the answer is in. A synchronous call would deadlock
// until its timeout whenever the object called lives in this same thread's main context. Errors
// and timeouts both give nullopt; otherwise the caller must unref the value.
std::optional<GVariant*> call(GDBusConnection* c, const std::string& dest, const std::string& path,
                              const std::string& iface, const std::string& method,
                              GVariant* params) {
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  } reply;
  g_dbus_connection_call(
      c, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        r->done = true;
      },
      &reply);
  // Waits longer than the call's own 10 s limit, so a call that times out still reaches its
  // callback, which writes to `reply` on this stack frame.
  pumpUntil([&] { return reply.done; }, 12s);
  if (!reply.done || !reply.value) return std::nullopt;
  return reply.value;
}

TestWatcher::TestWatcher(bool vanishOnRegister) : vanishOnRegister_(vanishOnRegister) {
  conn_ = connectBus();
  if (!conn_) return;
  static GDBusNodeInfo* info = parse(kWatcherXml);
  static const GDBusInterfaceVTable vtable = {&TestWatcher::onCall, &TestWatcher::onGet, nullptr,
                                              {}};
  // The object is exported before the name is claimed, so a client that reacts to the name
  // appearing finds it in place.
  object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
  owned_ = requestName(conn_, "org.kde.StatusNotifierWatcher");
}

TestWatcher::~TestWatcher() { stop(); }

// May run twice, from onCall and then from the destructor; the null connection makes the second
// run do nothing. Closing the connection also makes the bus release the name, which clients see as
// the watcher leaving.
void TestWatcher::stop() {
  if (!conn_) return;
  if (object_) g_dbus_connection_unregister_object(conn_, object_);
  object_ = 0;
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  conn_ = nullptr;
  owned_ = false;
}

void TestWatcher::onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                         gpointer data) {
  auto* self = static_cast<TestWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    if (self->vanishOnRegister_) {
      // Recorded before stopping, so a test can still see that the registration arrived.
      self->items.push_back({sender, service});
      g_object_ref(inv);
      // Gone before answering: the caller's request ends with an error.
      self->stop();
      g_object_unref(inv);
      return;
    }
    self->items.push_back({sender, service});
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  // A host registration is acknowledged and not recorded.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* TestWatcher::onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* prop, GError**, gpointer data) {
  auto* self = static_cast<TestWatcher*>(data);
  // Always claims a host, so an item that checks this does not conclude that there is no tray.
  if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // Only the item list is left here. An item that registered with a path reads as one string:
  // ":1.5" and "/StatusNotifierItem" give ":1.5/StatusNotifierItem".
  for (const auto& i : self->items) g_variant_builder_add(&b, "s", (i.sender + i.service).c_str());
  return g_variant_builder_end(&b);
}

TestNotificationServer::TestNotificationServer(Mode m) : mode(m) {
  conn_ = connectBus();
  if (!conn_) return;
  static GDBusNodeInfo* info = parse(kNotificationsXml);
  static const GDBusInterfaceVTable vtable = {&TestNotificationServer::onCall, nullptr, nullptr,
                                              {}};
  object_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
  requestName(conn_, "org.freedesktop.Notifications");
}

TestNotificationServer::~TestNotificationServer() {
  // Lets go of the calls that silent mode kept open.
  for (auto* inv : unanswered_) g_object_unref(inv);
  if (!conn_) return;
  if (object_) g_dbus_connection_unregister_object(conn_, object_);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

void TestNotificationServer::onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* method, GVariant* params,
                                    GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<TestNotificationServer*>(data);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    // Actions are not among the capabilities, so a client that asks learns that buttons are
    // unsupported.
    const gchar* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    return;
  }
  if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "velmo", "1", "1.2"));
    return;
  }
  if (g_strcmp0(method, "Notify") != 0) {
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (self->mode == Mode::silent) {
    // The extra reference keeps the call open without a reply, so the sender has to run into its
    // own timeout. Neither this mode nor the failing one records a notice.
    self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(inv)));
    return;
  }
  if (self->mode == Mode::fail) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Notifications.Error.Test",
                                               "refused");
    return;
  }
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 timeout = 0;
  GVariant* actions = nullptr;
  GVariant* hints = nullptr;
  // The "&s" strings point into `params` and need no freeing; the "@" values are new references,
  // released below.
  g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                &hints, &timeout);
  ReceivedNotice n{app, summary, body, false};
  gboolean quiet = FALSE;
  if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) n.suppressSound = quiet == TRUE;
  g_variant_unref(actions);
  g_variant_unref(hints);
  self->notices.push_back(n);
  // The id is the count after adding: the first notice gets 1, the second 2, never 0. The id to
  // replace is ignored, so a replacement counts as a further notice.
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(u)", static_cast<guint32>(self->notices.size())));
}

namespace {

// Items register with either an object path or a bus name. "/org/x/Tray" sent by ":1.7" gives
// {":1.7", "/org/x/Tray"}; a name such as "org.x.Tray" gives that name with the default path.
std::pair<std::string, std::string> itemAddress(const RegisteredItem& item) {
  if (!item.service.empty() && item.service[0] == '/') return {item.sender, item.service};
  return {item.service, "/StatusNotifierItem"};
}

}  // namespace

// nullopt means the call failed; a property of any type other than string or object path comes
// back as an empty string.
std::optional<std::string> itemProperty(GDBusConnection* c, const RegisteredItem& item,
                                        const std::string& name) {
  auto [dest, path] = itemAddress(item);
  auto reply = call(c, dest, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(*reply);
  return out;
}

// Reads the top level of the item's menu; nullopt means no menu path or no answer, while an empty
// list is a menu without visible rows.
std::optional<std::vector<MenuRow>> menuLayout(GDBusConnection* c, const RegisteredItem& item) {
  auto menuPath = itemProperty(c, item, "Menu");
  if (!menuPath || menuPath->empty()) return std::nullopt;
  const gchar* none[] = {nullptr};
  auto reply = call(c, itemAddress(item).first, *menuPath, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii^as)", 0, -1, none));
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuRow> rows;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant, so it is unboxed before its id, properties and own
    // children can be read. Submenus are fetched but not returned.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    MenuRow row;
    row.id = id;
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) row.enabled = flag == TRUE;
    // Menus leave out properties that have their default value, and a failed lookup leaves the
    // variable alone, so a row without "visible" counts as shown.
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (g_variant_lookup(props, "type", "&s", &text)) row.separator = g_strcmp0(text, "separator") == 0;
    if (visible) rows.push_back(row);
    // `text` points into the properties, so they are released only after the row is filled.
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*reply);
  return rows;
}

// `id` is the one menuLayout returned for the row. True means the application answered the event,
// not that the row's action had any effect.
bool clickMenu(GDBusConnection* c, const RegisteredItem& item, int id) {
  auto menuPath = itemProperty(c, item, "Menu");
  if (!menuPath) return false;
  auto reply = call(c, itemAddress(item).first, *menuPath, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (!reply) return false;
  g_variant_unref(*reply);
  return true;
}

}  // namespace velmo::test
