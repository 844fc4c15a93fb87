// Fake desktop services for the end-of-session tests: logind's manager on the private system
// bus and the GNOME session manager with one client on the private session bus. Their handlers
// run on the default main context (see dbus_peers.h).
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dbus_peers.h"

namespace velmo::test {

inline GDBusNodeInfo* parseXml(const char* xml) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_assert(info != nullptr);
  return info;
}

// logind's manager: hands out "delay" inhibitors as pipe ends and announces shutdowns.
class FakeLogind {
 public:
  FakeLogind() {
    conn = connectBus(/*system=*/true);
    // Static, so it is parsed once and stays valid for later instances. GDBus checks calls against
    // this description, which is why onCall can unpack its arguments unchecked.
    static GDBusNodeInfo* info = parseXml(R"(<node><interface name="org.freedesktop.login1.Manager">
      <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="h" direction="out"/></method>
      <signal name="PrepareForShutdown"><arg type="b"/></signal></interface></node>)");
    static const GDBusInterfaceVTable vtable = {&FakeLogind::onCall, nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(conn, "/org/freedesktop/login1", info->interfaces[0],
                                               &vtable, this, nullptr, nullptr);
    owned = requestName(conn, "org.freedesktop.login1");
  }
  // Unregistering comes before the members go away, since the registration holds a plain pointer
  // to this object. Closing the connection also gives up the name.
  ~FakeLogind() {
    for (int fd : held) ::close(fd);
    g_dbus_connection_unregister_object(conn, object);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  // The null destination makes it a broadcast. True announces a shutdown, false calls it off.
  void prepareForShutdown(bool start) {
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                  g_variant_new("(b)", start), nullptr);
  }
  // True once every copy of inhibitor `i`'s fd has been closed.
  bool released(size_t i) const {
    // The read end reports POLLHUP when no write end is open, and a zero timeout makes this a
    // snapshot. The index must be below held.size(), so wait for the inhibitor first.
    pollfd p{held[i], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }

  // The method name is ignored because Inhibit is the interface's one method.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    // The strings are borrowed from params, so they are copied here, giving for example
    // "shutdown|Velmo|delay". The reason is left out.
    self->requests.push_back(std::string(what) + "|" + who + "|" + mode);
    int fds[2];
    if (::pipe(fds) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.test.Error", "pipe");
      return;
    }
    self->held.push_back(fds[0]);
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    // The 0 is an index into the descriptor list, not a descriptor.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    // Drops this side's hold on the write end. If it stayed open here, released() could not become
    // true.
    g_object_unref(list);
  }

  GDBusConnection* conn = nullptr;
  guint object = 0;
  bool owned = false;
  std::vector<std::string> requests;
  // Read ends in the order granted, owned here and closed by the destructor.
  std::vector<int> held;
};

// The GNOME session manager with one client.
class FakeSessionManager {
 public:
  FakeSessionManager() {
    conn = connectBus();
    static GDBusNodeInfo* manager = parseXml(R"(<node><interface name="org.gnome.SessionManager">
      <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="o" direction="out"/></method></interface></node>)");
    static GDBusNodeInfo* client = parseXml(R"(<node>
      <interface name="org.gnome.SessionManager.ClientPrivate">
      <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
      <signal name="QueryEndSession"><arg type="u"/></signal>
      <signal name="EndSession"><arg type="u"/></signal></interface></node>)");
    static const GDBusInterfaceVTable vtable = {&FakeSessionManager::onCall, nullptr, nullptr, {}};
    objects[0] = g_dbus_connection_register_object(conn, "/org/gnome/SessionManager",
                                                   manager->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
    // The client object exists from the start, before anyone has registered.
    objects[1] = g_dbus_connection_register_object(conn, kClient, client->interfaces[0], &vtable,
                                                   this, nullptr, nullptr);
    owned = requestName(conn, "org.gnome.SessionManager");
  }
  ~FakeSessionManager() {
    for (guint o : objects) g_dbus_connection_unregister_object(conn, o);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  // A broadcast reaches just those already subscribed, so a signal sent too early is lost and may
  // need repeating.
  void signal(const char* name) {
    g_dbus_connection_emit_signal(conn, nullptr, kClient, "org.gnome.SessionManager.ClientPrivate",
                                  name, g_variant_new("(u)", 0u), nullptr);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    if (g_strcmp0(method, "RegisterClient") == 0) {
      const gchar *app = nullptr, *startup = nullptr;
      g_variant_get(params, "(&s&s)", &app, &startup);
      self->registeredAs = app;
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kClient));
      return;
    }
    // The two interfaces declare no other method, so this is EndSessionResponse.
    gboolean ok = FALSE;
    const gchar* reason = nullptr;
    g_variant_get(params, "(b&s)", &ok, &reason);
    // The hook runs before the reply goes out, so it captures the state at the moment of the
    // answer. Without a hook, restored is false.
    self->responses.push_back({ok == TRUE, self->restoredAtResponse ? self->restoredAtResponse() : false});
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static constexpr const char* kClient = "/org/gnome/SessionManager/Client1";
  GDBusConnection* conn = nullptr;
  guint objects[2] = {0, 0};
  bool owned = false;
  std::string registeredAs;
  struct Response {
    bool ok;
    bool restored;
  };
  // Answers to both signals share this list in order of arrival, with no note of which signal they
  // answer.
  std::vector<Response> responses;
  std::function<bool()> restoredAtResponse;
};

}  // namespace velmo::test
