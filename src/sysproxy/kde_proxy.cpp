#include "sysproxy/kde_proxy.h"

#include <gio/gio.h>

#include <cstdlib>
#include <sys/stat.h>

#include "common/files.h"
#include "common/xdg_config.h"
#include "sysproxy/bypass_list.h"
#include "sysproxy/desktop_entry.h"
#include "sysproxy/kconfig_file.h"
#include "sysproxy/server_text.h"
#include "sysproxy/sysproxy.h"

namespace velmo::kde_proxy {

namespace {

constexpr const char* kGroup = "Proxy Settings";

enum ProxyType { kNone = 0, kManual = 1, kScript = 2, kDetect = 3, kEnvironment = 4 };

std::string value(const KConfigFile& f, const char* key) { return f.get(kGroup, key).value_or(""); }

// "http://host port" (KDE's own form), also "http://host:port" and forms without a scheme.
// A scheme other than the key's usual one stays part of the host, so that it is written back.
std::optional<ProxyEndpoint> parseKdeProxy(const std::string& text, const std::string& scheme) {
  if (text.empty()) return std::nullopt;
  std::string rest = text;
  std::string prefix;
  if (size_t sep = rest.find("://"); sep != std::string::npos) {
    if (rest.substr(0, sep) != scheme) prefix = rest.substr(0, sep + 3);
    rest = rest.substr(sep + 3);
  }
  ProxyEndpoint e;
  size_t space = rest.rfind(' ');
  if (space != std::string::npos) {
    std::string port = rest.substr(space + 1);
    e.host = rest.substr(0, space);
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
        std::stoi(port) <= 65535)
      e.port = std::stoi(port);
    else
      e.host = rest;
  } else {
    ProxyServers s = parseServerText("http=" + rest);
    e = *s.http;
  }
  e.host = prefix + e.host;
  return e;
}

// In the environment mode the keys hold variable names, written as they were read.
std::string kdeProxyText(const std::optional<ProxyEndpoint>& e, const std::string& scheme, bool environment) {
  if (!e) return {};
  if (environment) return e->port ? e->host + ":" + std::to_string(*e->port) : e->host;
  std::string out = e->host.find("://") == std::string::npos ? scheme + "://" + e->host : e->host;
  if (e->port) out += " " + std::to_string(*e->port);
  return out;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(',', pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string joinCommas(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

Result<KConfigFile> load(const std::string& path) {
  if (!fileExists(path)) return KConfigFile::parse("");
  Result<std::string> text = readFile(path);
  if (!text) return makeError(text.error());
  return KConfigFile::parse(*text);
}

}  // namespace

std::string configPath() {
  std::string dir = userConfigDir();
  return dir.empty() ? std::string() : joinPath(dir, "kioslaverc");
}

bool present() {
  std::string path = configPath();
  if (path.empty()) return false;
  if (fileExists(path)) return true;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop && std::string(desktop).find("KDE") != std::string::npos;
}

Result<connProxy> read() {
  std::string path = configPath();
  if (path.empty()) return makeError("no config folder for kioslaverc");
  Result<KConfigFile> file = load(path);
  if (!file) return makeError(file.error());
  const KConfigFile& f = *file;

  connProxy p;
  std::string typeText = value(f, "ProxyType");
  int type = kNone;
  if (!typeText.empty() && typeText.find_first_not_of("0123456789") == std::string::npos && typeText.size() < 4)
    type = std::stoi(typeText);
  switch (type) {
    case kManual: p.Flags = kProxyTypeDirect | kProxyTypeProxy; break;
    case kScript: p.Flags = kProxyTypeDirect | kProxyTypeAutoProxyURL; break;
    case kDetect: p.Flags = kProxyTypeDirect | kProxyTypeAutoDetect; break;
    case kEnvironment: p.Flags = kProxyTypeDirect | kProxyTypeEnvironment; break;
    default: p.Flags = kProxyTypeDirect;
  }
  p.AutoConf = value(f, "Proxy Config Script");
  ProxyServers servers{parseKdeProxy(value(f, "httpProxy"), "http"),
                       parseKdeProxy(value(f, "httpsProxy"), "http"),
                       parseKdeProxy(value(f, "socksProxy"), "socks")};
  p.Server = buildServerText(servers);
  p.Bypass = hostsToBypass(splitCommas(value(f, "NoProxyFor")));
  if (value(f, "ReversedException") == "true" && !isOurProxy(p)) p.Flags |= kProxyTypeReversedBypass;
  return p;
}

Status write(const connProxy& p) {
  std::string path = configPath();
  if (path.empty()) return makeError("no config folder for kioslaverc");
  Result<KConfigFile> file = load(path);
  if (!file) return makeError(file.error());
  KConfigFile& f = *file;

  int type = kNone;
  if (p.Flags & kProxyTypeEnvironment) type = kEnvironment;
  else if (p.Flags & kProxyTypeAutoProxyURL) type = kScript;
  else if (p.Flags & kProxyTypeAutoDetect) type = kDetect;
  else if (p.Flags & kProxyTypeProxy) type = kManual;
  ProxyServers servers = parseServerText(p.Server);
  bool reversed = (p.Flags & kProxyTypeReversedBypass) && !isOurProxy(p);

  // A key that is absent and would get KDE's default stays absent, so that a file read and
  // written back is unchanged.
  auto put = [&](const char* key, const std::string& v, const char* dflt) {
    if (!f.get(kGroup, key) && v == dflt) return;
    f.set(kGroup, key, v);
  };
  put("ProxyType", std::to_string(type), "0");
  bool environment = type == kEnvironment;
  put("httpProxy", kdeProxyText(servers.http, "http", environment), "");
  put("httpsProxy", kdeProxyText(servers.https, "http", environment), "");
  put("socksProxy", kdeProxyText(servers.socks, "socks", environment), "");
  put("NoProxyFor", joinCommas(bypassToHosts(p.Bypass)), "");
  put("ReversedException", reversed ? "true" : "false", "false");
  put("Proxy Config Script", p.AutoConf, "");

  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  else if (Status s = makeDirs(userConfigDir()); !s) return s;
  return writeFileAtomic(path, f.text(), mode);
}

void notify() {
  // Without a session bus address GIO would try to launch one.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace velmo::kde_proxy
