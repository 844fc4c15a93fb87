#include "fake_secret_service.h"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
    <method name="Unlock"><arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/></method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  </interface>
</node>)xml";

std::string itemPath(size_t index) { return std::string(kCollectionPath) + "/i" + std::to_string(index); }

std::map<std::string, std::string> readAttributes(GVariant* dict) {
  std::map<std::string, std::string> out;
  GVariantIter iter;
  const gchar* k;
  const gchar* v;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) out[k] = v;
  return out;
}

bool matches(const std::map<std::string, std::string>& item, const std::map<std::string, std::string>& query) {
  for (const auto& [k, v] : query) {
    auto it = item.find(k);
    if (it == item.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

FakeSecretService::FakeSecretService() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  daemon_ = ::fork();
  if (daemon_ == 0) {
    ::close(fds[0]);
    std::string fd = "--print-address=" + std::to_string(fds[1]);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string addr;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') addr.push_back(c);
  ::close(fds[0]);
  if (addr.empty()) return;
  thread_ = std::thread([this, addr] { run(addr); });
  for (int i = 0; i < 600 && !ready_ && !failed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (ready_) address_ = addr;
}

FakeSecretService::~FakeSecretService() {
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

void FakeSecretService::run(std::string address) {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  GDBusNodeInfo* info = conn ? g_dbus_node_info_new_for_xml(kIntrospection, &err) : nullptr;
  if (!conn || !info) {
    if (err) g_error_free(err);
    failed_ = true;
    g_main_context_pop_thread_default(context_);
    return;
  }
  static const GDBusInterfaceVTable vtable = {&FakeSecretService::onMethodCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(conn, kServicePath, info->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_connection_register_object(conn, kCollectionPath, info->interfaces[1], &vtable, this, nullptr, nullptr);
  g_dbus_connection_register_object(conn, kDefaultAliasPath, info->interfaces[1], &vtable, this, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &err);
  if (!reply) {
    g_error_free(err);
    failed_ = true;
  } else {
    g_variant_unref(reply);
    loop_ = g_main_loop_new(context_, FALSE);
    ready_ = true;
    g_main_loop_run(loop_);
  }
  {
    std::lock_guard lock(mu_);
    for (auto* inv : unanswered_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "stopped");
    }
    unanswered_.clear();
  }
  g_dbus_node_info_unref(info);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  g_main_context_pop_thread_default(context_);
}

std::vector<FakeSecretService::Item> FakeSecretService::items() {
  std::lock_guard lock(mu_);
  return items_;
}

void FakeSecretService::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

void FakeSecretService::onMethodCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                                     gpointer self) {
  static_cast<FakeSecretService*>(self)->handle(path, method, params, inv);
}

void FakeSecretService::handle(const std::string& path, const std::string& method, GVariant* params,
                               GDBusMethodInvocation* inv) {
  std::lock_guard lock(mu_);
  if (silent_) {
    unanswered_.push_back(inv);
    return;
  }
  if (method == "OpenSession") {
    const gchar* algorithm;
    GVariant* input;
    g_variant_get(params, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (std::string(algorithm) != "plain") {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
  } else if (method == "SearchItems") {
    GVariant* dict = g_variant_get_child_value(params, 0);
    auto query = readAttributes(dict);
    g_variant_unref(dict);
    GVariantBuilder unlocked;
    g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
    for (size_t i = 0; i < items_.size(); ++i) {
      if (matches(items_[i].attributes, query)) g_variant_builder_add(&unlocked, "o", itemPath(i).c_str());
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aoao)", &unlocked, nullptr));
  } else if (method == "Unlock") {
    GVariant* objects = g_variant_get_child_value(params, 0);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@aoo)", objects, "/"));
  } else if (method == "GetSecrets") {
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter* iter;
    const gchar* session;
    const gchar* item;
    g_variant_get(params, "(ao&o)", &iter, &session);
    while (g_variant_iter_next(iter, "&o", &item)) {
      for (size_t i = 0; i < items_.size(); ++i) {
        if (itemPath(i) != item) continue;
        const std::string& s = items_[i].secret;
        g_variant_builder_add(&out, "{o(o@ay@ays)}", item, session,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1),
                              "text/plain");
      }
    }
    g_variant_iter_free(iter);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a{o(oayays)})", &out));
  } else if (method == "ReadAlias") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kCollectionPath));
  } else if (method == "CreateCollection") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", kCollectionPath, "/"));
  } else if (method == "CreateItem" && (path == kCollectionPath || path == kDefaultAliasPath)) {
    GVariant* props = g_variant_get_child_value(params, 0);
    GVariant* secret = g_variant_get_child_value(params, 1);
    gboolean replace = FALSE;
    g_variant_get_child(params, 2, "b", &replace);
    Item item;
    if (GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
      item.attributes = readAttributes(attrs);
      g_variant_unref(attrs);
    }
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(value, &n, 1);
    item.secret.assign(static_cast<const char*>(data), n);
    g_variant_unref(value);
    g_variant_unref(secret);
    g_variant_unref(props);
    size_t index = items_.size();
    for (size_t i = 0; i < items_.size(); ++i) {
      if (replace && items_[i].attributes == item.attributes) index = i;
    }
    if (index == items_.size()) {
      items_.push_back(item);
    } else {
      items_[index] = item;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", itemPath(index).c_str(), "/"));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }
}

}  // namespace velmo
