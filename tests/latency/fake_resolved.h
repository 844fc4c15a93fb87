// A private system bus (its own dbus-daemon) on which the test may serve a stand-in for
// systemd-resolved: Manager.GetLink gives a link object whose DNS property lists the link's
// servers; the manager's own DNS property lists the global ones. A mute one owns the name and
// never answers a call.
#pragma once

#include <gio/gio.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "test_support/temp_dir.h"

namespace velmo::testing {

class PrivateBus {
 public:
  PrivateBus() {
    socket_ = dir_.path("bus");
    std::ofstream(dir_.path("bus.conf")) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                            "<busconfig><type>system</type><listen>unix:path="
                                         << socket_
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                            "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                            "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    SpawnOptions o;
    o.argv = {"/usr/bin/dbus-daemon", "--config-file=" + dir_.path("bus.conf"), "--nofork", "--nopidfile"};
    auto p = startProcess(o);
    if (!p) return;
    daemon_ = *p;
    for (int i = 0; i < 300; ++i) {  // until the socket is there
      struct stat st{};
      if (::stat(socket_.c_str(), &st) == 0) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateBus() {
    if (daemon_) {
      daemon_->kill();
      daemon_->wait();
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  TempDir dir_;
  std::string socket_;
  std::shared_ptr<Process> daemon_;
  bool ok_ = false;
};

// Serves org.freedesktop.resolve1 on `busAddress` until destroyed.
class FakeResolved {
 public:
  struct Server {
    int family;  // AF_INET or AF_INET6
    std::vector<uint8_t> bytes;
  };

  FakeResolved(const std::string& busAddress, std::map<int, std::vector<Server>> links, std::vector<Server> global,
               bool mute = false)
      : links_(std::move(links)), global_(std::move(global)), mute_(mute) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // 1 serving, -1 failed
    thread_ = std::thread([&, busAddress] {
      g_main_context_push_thread_default(context_);
      const bool ok = start(busAddress);
      {
        std::lock_guard l(mu);
        state = ok ? 1 : -1;
      }
      cv.notify_all();
      if (ok) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return state != 0; });
    ok_ = state == 1;
  }
  ~FakeResolved() {
    g_main_context_invoke(context_, [](gpointer self) -> gboolean {
      auto* me = static_cast<FakeResolved*>(self);
      for (GDBusMethodInvocation* inv : me->held_) {  // the calls a mute one sat on
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NoReply", "gone");
      }
      me->held_.clear();
      g_main_loop_quit(me->loop_);
      return G_SOURCE_REMOVE;
    }, this);
    thread_.join();
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeResolved(const FakeResolved&) = delete;
  FakeResolved& operator=(const FakeResolved&) = delete;

  bool ok() const { return ok_; }
  static Server v4(const char* text) { return parse(AF_INET, text); }
  static Server v6(const char* text) { return parse(AF_INET6, text); }

 private:
  static Server parse(int family, const char* text) {
    Server s{family, std::vector<uint8_t>(family == AF_INET ? 4 : 16)};
    ::inet_pton(family, text, s.bytes.data());
    return s;
  }

  static GVariant* servers(const std::vector<Server>& list, bool global) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE(global ? "a(iiay)" : "a(iay)"));
    for (const Server& s : list) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.bytes.data(), s.bytes.size(), 1);
      if (global) g_variant_builder_add(&b, "(ii@ay)", 0, s.family, bytes);
      else g_variant_builder_add(&b, "(i@ay)", s.family, bytes);
    }
    return g_variant_builder_end(&b);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
    auto* me = static_cast<FakeResolved*>(self);
    if (me->mute_) {
      me->held_.push_back(inv);  // answered only when the stand-in goes away
      return;
    }
    gint32 index = 0;
    g_variant_get(params, "(i)", &index);
    if (std::string(method) != "GetLink" || !me->links_.contains(index)) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.resolve1.NoSuchLink", "no such link");
      return;
    }
    const std::string path = "/org/freedesktop/resolve1/link/_3" + std::to_string(index);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
  }

  static GVariant* managerDns(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                              gpointer self) {
    return servers(static_cast<FakeResolved*>(self)->global_, true);
  }

  struct LinkData {
    FakeResolved* me;
    int index;
  };
  static GVariant* linkDns(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                           gpointer data) {
    auto* d = static_cast<LinkData*>(data);
    return servers(d->me->links_[d->index], false);
  }

  bool start(const std::string& address) {
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus_) {
      g_clear_error(&err);
      return false;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.resolve1.Manager'>"
        "<method name='GetLink'><arg type='i' direction='in'/><arg type='o' direction='out'/></method>"
        "<property name='DNS' type='a(iiay)' access='read'/></interface>"
        "<interface name='org.freedesktop.resolve1.Link'><property name='DNS' type='a(iay)' access='read'/>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable manager = {call, managerDns, nullptr, {}};
    static const GDBusInterfaceVTable link = {nullptr, linkDns, nullptr, {}};
    bool ok = g_dbus_connection_register_object(bus_, "/org/freedesktop/resolve1", info->interfaces[0], &manager,
                                                this, nullptr, nullptr) != 0;
    for (auto& [index, _] : links_) {
      linkData_.push_back(std::make_unique<LinkData>(LinkData{this, index}));
      const std::string path = "/org/freedesktop/resolve1/link/_3" + std::to_string(index);
      ok = ok && g_dbus_connection_register_object(bus_, path.c_str(), info->interfaces[1], &link,
                                                   linkData_.back().get(), nullptr, nullptr) != 0;
    }
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.resolve1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
      g_clear_error(&err);
      return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return ok && result == 1;  // primary owner
  }

  std::map<int, std::vector<Server>> links_;
  std::vector<Server> global_;
  bool mute_ = false;
  std::vector<GDBusMethodInvocation*> held_;  // loop thread only
  std::vector<std::unique_ptr<LinkData>> linkData_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace velmo::testing
