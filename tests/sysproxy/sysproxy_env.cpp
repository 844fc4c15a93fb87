#define G_SETTINGS_ENABLE_BACKEND
#include "sysproxy_env.h"

#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/files.h"
#include "sysproxy/proxy_store.h"

namespace velmo::test {

namespace {

struct ProcessEnv {
  TempDir dir;
  ProcessEnv() {
    ::setenv("XDG_CONFIG_HOME", dir.root().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("HOME", dir.root().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
};

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

std::string str(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v;
  g_free(v);
  return out;
}

GnomeEndpoint endpoint(GSettings* s) { return {str(s, "host"), g_settings_get_int(s, "port")}; }

GnomeState readWith(GSettingsBackend* backend) {
  auto open = [&](const char* id) {
    return SettingsPtr(backend ? g_settings_new_with_backend(id, backend) : g_settings_new(id));
  };
  SettingsPtr main = open("org.gnome.system.proxy");
  GnomeState st;
  st.mode = str(main.get(), "mode");
  st.autoconfigUrl = str(main.get(), "autoconfig-url");
  st.useSameProxy = g_settings_get_boolean(main.get(), "use-same-proxy");
  gchar** hosts = g_settings_get_strv(main.get(), "ignore-hosts");
  st.ignoreHosts.clear();
  for (gchar** h = hosts; *h; ++h) st.ignoreHosts.emplace_back(*h);
  g_strfreev(hosts);
  st.http = endpoint(open("org.gnome.system.proxy.http").get());
  st.https = endpoint(open("org.gnome.system.proxy.https").get());
  st.socks = endpoint(open("org.gnome.system.proxy.socks").get());
  return st;
}

}  // namespace

const std::string& configHome() {
  static ProcessEnv env;
  return env.dir.root();
}

std::string keyfilePath() { return configHome() + "/glib-2.0/settings/keyfile"; }
std::string kioslavercPath() { return configHome() + "/kioslaverc"; }
std::string runOnceEntry() { return configHome() + "/autostart/velmo-restore-proxy.desktop"; }

void PrintTo(const GnomeState& s, std::ostream* os) {
  *os << "{mode=" << s.mode << " url=" << s.autoconfigUrl << " same=" << s.useSameProxy << " ignore=[";
  for (const auto& h : s.ignoreHosts) *os << h << ",";
  *os << "] http=" << s.http.host << ":" << s.http.port << " https=" << s.https.host << ":" << s.https.port
      << " socks=" << s.socks.host << ":" << s.socks.port << "}";
}

GnomeState manualUser() {
  GnomeState s;
  s.mode = "manual";
  s.autoconfigUrl = "http://wpad.corp/proxy.pac";
  s.ignoreHosts = {"*.corp", "intranet", "10.0.0.0/8"};
  s.http = {"proxy.corp", 3128};
  s.https = {"secure.corp", 3129};
  s.socks = {"socks.corp", 1080};
  return s;
}

GnomeState readGnome() { return readWith(nullptr); }

GnomeState readGnomeFromFile() {
  GSettingsBackend* backend = g_keyfile_settings_backend_new(keyfilePath().c_str(), "/", nullptr);
  GnomeState st = readWith(backend);
  g_object_unref(backend);
  return st;
}

void writeGnome(const GnomeState& s) {
  SettingsPtr main(g_settings_new("org.gnome.system.proxy"));
  g_settings_set_string(main.get(), "mode", s.mode.c_str());
  g_settings_set_string(main.get(), "autoconfig-url", s.autoconfigUrl.c_str());
  g_settings_set_boolean(main.get(), "use-same-proxy", s.useSameProxy);
  std::vector<const gchar*> strv;
  for (const auto& h : s.ignoreHosts) strv.push_back(h.c_str());
  strv.push_back(nullptr);
  g_settings_set_strv(main.get(), "ignore-hosts", strv.data());
  auto put = [](const char* id, const GnomeEndpoint& e) {
    SettingsPtr c(g_settings_new(id));
    g_settings_set_string(c.get(), "host", e.host.c_str());
    g_settings_set_int(c.get(), "port", e.port);
  };
  put("org.gnome.system.proxy.http", s.http);
  put("org.gnome.system.proxy.https", s.https);
  put("org.gnome.system.proxy.socks", s.socks);
  g_settings_sync();
}

void resetGnome() {
  for (const char* id : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                         "org.gnome.system.proxy.socks", "org.gnome.system.proxy.ftp"}) {
    SettingsPtr s(g_settings_new(id));
    GSettingsSchema* schema = nullptr;
    g_object_get(s.get(), "settings-schema", &schema, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** k = keys; *k; ++k) g_settings_reset(s.get(), *k);
    g_strfreev(keys);
    g_settings_schema_unref(schema);
  }
  g_settings_sync();
}

void SysproxyTest::SetUp() {
  configHome();
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::setenv("LOCALAPPDATA", data_.root().c_str(), 1);
  ASSERT_TRUE(makeDirs(dataDir()).ok());
  std::error_code ec;
  std::filesystem::remove(kioslavercPath(), ec);
  std::filesystem::remove_all(configHome() + "/autostart", ec);
  setProxyStore(nullptr);
  resetGnome();
}

void SysproxyTest::TearDown() { setProxyStore(nullptr); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace velmo::test
