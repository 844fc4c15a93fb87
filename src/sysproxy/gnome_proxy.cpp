#define G_SETTINGS_ENABLE_BACKEND
#include "sysproxy/gnome_proxy.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sysproxy/bypass_list.h"
#include "sysproxy/server_text.h"
#include "sysproxy/sysproxy.h"

namespace velmo::gnome_proxy {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kChildren[] = {"http", "https", "socks"};

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectUnref>;

std::string childSchema(const char* child) { return std::string(kSchema) + "." + child; }

// GSettings objects and the default backend attach their change monitors to the calling thread's
// default main context. Ours run on worker threads while the desktop shell iterates the global
// one, where the keyfile backend would reload its file in the middle of our writes. A private
// context that nobody iterates keeps those callbacks off the UI loop; our reads and writes are
// synchronous and need none of them.
class PrivateContext {
 public:
  PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

 private:
  GMainContext* ctx_;
};

bool schemaInstalled(const std::string& id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

std::string takeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

int defaultPort(GSettings* settings) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  int port = 0;
  if (schema) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, "port");
    GVariant* def = g_settings_schema_key_get_default_value(key);
    port = g_variant_get_int32(def);
    g_variant_unref(def);
    g_settings_schema_key_unref(key);
    g_settings_schema_unref(schema);
  }
  return port;
}

std::optional<ProxyEndpoint> readEndpoint(GSettings* child) {
  std::string host = takeString(g_settings_get_string(child, "host"));
  int port = g_settings_get_int(child, "port");
  if (host.empty() && port == defaultPort(child)) return std::nullopt;
  return ProxyEndpoint{host, port};
}

// The four schemas' keys as one change to the backend. GSettings applies a delayed object's keys
// in one write, but only within its own schema; written group by group, a crash between two
// groups (or another program reading between them) would see the http group already pointing at
// the tunnel and the mode not yet, a record neither ours nor the user's, which restoring then
// leaves alone. One write of the whole record is one replacement of the keyfile and one dconf
// change set.
class Change {
 public:
  Change()
      : tree_(g_tree_new_full(
            [](gconstpointer a, gconstpointer b, gpointer) {
              return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
            },
            nullptr, g_free, [](gpointer v) {
              if (v) g_variant_unref(static_cast<GVariant*>(v));
            })) {}
  ~Change() { g_tree_unref(tree_); }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Checked against the key's schema as g_settings_set_value would; nothing is written until
  // commit, so a value that does not fit leaves every key as it was.
  Status set(GSettings* s, const char* key, GVariant* value) {
    g_variant_ref_sink(value);
    GSettingsSchema* schema = nullptr;
    g_object_get(s, "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* k = schema ? g_settings_schema_get_key(schema, key) : nullptr;
    bool fits = k && g_variant_is_of_type(value, g_settings_schema_key_get_value_type(k)) &&
                g_settings_schema_key_range_check(k, value);
    if (k) g_settings_schema_key_unref(k);
    if (schema) g_settings_schema_unref(schema);
    if (!fits) {
      g_variant_unref(value);
      return makeError(std::string("GSettings rejected proxy key ") + key);
    }
    g_tree_insert(tree_, fullKey(s, key), value);
    return {};
  }
  void reset(GSettings* s, const char* key) { g_tree_insert(tree_, fullKey(s, key), nullptr); }

  bool commit(GSettings* any) {
    GSettingsBackend* backend = nullptr;
    g_object_get(any, "backend", &backend, nullptr);
    if (!backend) return false;
    bool ok = G_SETTINGS_BACKEND_GET_CLASS(backend)->write_tree(backend, tree_, nullptr);
    g_object_unref(backend);
    return ok;
  }

 private:
  static gchar* fullKey(GSettings* s, const char* key) {
    gchar* path = nullptr;
    g_object_get(s, "path", &path, nullptr);
    gchar* full = g_strconcat(path ? path : "", key, nullptr);
    g_free(path);
    return full;
  }

  GTree* tree_;
};

Status setString(Change& c, GSettings* s, const char* key, const std::string& v) {
  if (!g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr))
    return makeError(std::string("GSettings proxy key is not UTF-8: ") + key);
  return c.set(s, key, g_variant_new_string(v.c_str()));
}

Status setStrv(Change& c, GSettings* s, const char* key, const std::vector<std::string>& v) {
  std::vector<const gchar*> strv;
  for (const std::string& item : v) {
    if (!g_utf8_validate(item.data(), static_cast<gssize>(item.size()), nullptr))
      return makeError(std::string("GSettings proxy key is not UTF-8: ") + key);
    strv.push_back(item.c_str());
  }
  strv.push_back(nullptr);
  return c.set(s, key, g_variant_new_strv(strv.data(), -1));
}

Status writeEndpoint(Change& c, GSettings* child, const std::optional<ProxyEndpoint>& e) {
  if (!e) {
    c.reset(child, "host");
    c.reset(child, "port");
    return {};
  }
  if (Status s = setString(c, child, "host", e->host); !s) return s;
  if (!e->port) {
    c.reset(child, "port");
    return {};
  }
  return c.set(child, "port", g_variant_new_int32(*e->port));
}

Status checkWritable(GSettings* s, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (!g_settings_is_writable(s, key)) return makeError(std::string("GSettings proxy key locked: ") + key);
  return {};
}

bool sessionBusReachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

}  // namespace

bool available() {
  PrivateContext scope;
  if (!schemaInstalled(kSchema)) return false;
  for (const char* child : kChildren)
    if (!schemaInstalled(childSchema(child))) return false;
  // Without dconf (or another real backend) GIO falls back to a memory backend whose writes
  // reach nobody.
  GSettingsBackend* backend = g_settings_backend_get_default();
  const char* type = G_OBJECT_TYPE_NAME(backend);
  bool keeps = std::strcmp(type, "GMemorySettingsBackend") != 0 && std::strcmp(type, "GNullSettingsBackend") != 0;
  // dconf writes go through the session bus; without one they are dropped with a warning
  // while every call reports success.
  if (keeps && std::strcmp(type, "DConfSettingsBackend") == 0) keeps = sessionBusReachable();
  g_object_unref(backend);
  return keeps;
}

Result<connProxy> read() {
  if (!available()) return makeError("GNOME proxy settings are not available");
  PrivateContext scope;
  SettingsPtr main(g_settings_new(kSchema));
  SettingsPtr http(g_settings_new(childSchema("http").c_str()));
  SettingsPtr https(g_settings_new(childSchema("https").c_str()));
  SettingsPtr socks(g_settings_new(childSchema("socks").c_str()));

  connProxy p;
  std::string mode = takeString(g_settings_get_string(main.get(), "mode"));
  p.AutoConf = takeString(g_settings_get_string(main.get(), "autoconfig-url"));
  if (mode == "manual") p.Flags = kProxyTypeDirect | kProxyTypeProxy;
  else if (mode == "auto")
    p.Flags = kProxyTypeDirect | (p.AutoConf.empty() ? kProxyTypeAutoDetect : kProxyTypeAutoProxyURL);
  else p.Flags = kProxyTypeDirect;

  ProxyServers servers{readEndpoint(http.get()), readEndpoint(https.get()), readEndpoint(socks.get())};
  p.Server = buildServerText(servers);

  gchar** hosts = g_settings_get_strv(main.get(), "ignore-hosts");
  std::vector<std::string> list;
  for (gchar** h = hosts; h && *h; ++h) list.emplace_back(*h);
  g_strfreev(hosts);
  p.Bypass = hostsToBypass(list);

  // Our own setting always has use-same-proxy off; reporting that bit would only hide it.
  if (!g_settings_get_boolean(main.get(), "use-same-proxy") && !isOurProxy(p))
    p.Flags |= kProxyTypeSeparateProtocols;
  return p;
}

Status write(const connProxy& p) {
  if (!available()) return makeError("GNOME proxy settings are not available");
  PrivateContext scope;
  SettingsPtr main(g_settings_new(kSchema));
  SettingsPtr children[] = {SettingsPtr(g_settings_new(childSchema("http").c_str())),
                            SettingsPtr(g_settings_new(childSchema("https").c_str())),
                            SettingsPtr(g_settings_new(childSchema("socks").c_str()))};
  if (Status s = checkWritable(main.get(), {"mode", "autoconfig-url", "ignore-hosts", "use-same-proxy"}); !s)
    return s;
  for (SettingsPtr& c : children)
    if (Status s = checkWritable(c.get(), {"host", "port"}); !s) return s;

  const char* mode = "none";
  if (((p.Flags & kProxyTypeAutoProxyURL) && !p.AutoConf.empty()) || (p.Flags & kProxyTypeAutoDetect))
    mode = "auto";
  else if (p.Flags & kProxyTypeProxy)
    mode = "manual";
  bool sameProxy = !(p.Flags & kProxyTypeSeparateProtocols) && !isOurProxy(p);

  ProxyServers servers = parseServerText(p.Server);
  const std::optional<ProxyEndpoint>* endpoints[] = {&servers.http, &servers.https, &servers.socks};

  Change change;
  Status s;
  for (int i = 0; i < 3 && s; ++i) s = writeEndpoint(change, children[i].get(), *endpoints[i]);
  if (s) s = setString(change, main.get(), "autoconfig-url", p.AutoConf);
  if (s) s = setStrv(change, main.get(), "ignore-hosts", bypassToHosts(p.Bypass));
  if (s) s = change.set(main.get(), "use-same-proxy", g_variant_new_boolean(sameProxy));
  if (s) s = setString(change, main.get(), "mode", mode);
  if (!s) return s;
  if (!change.commit(main.get())) return makeError("GSettings rejected proxy settings");
  g_settings_sync();
  return {};
}

void sync() {
  PrivateContext scope;
  g_settings_sync();
}

void claimBackend() {
  // Never iterated and never freed: the backend lives as long as the process.
  static GSettingsBackend* backend = [] {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GSettingsBackend* b = g_settings_backend_get_default();
    g_main_context_pop_thread_default(ctx);
    return b;
  }();
  (void)backend;
}

}  // namespace velmo::gnome_proxy
