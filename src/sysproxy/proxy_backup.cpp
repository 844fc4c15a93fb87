#include "sysproxy/proxy_backup.h"

#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/json.h"
#include "sysproxy/sysproxy.h"

namespace velmo {

namespace {

// Only absolute values count, as at start-up.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

// The data folder by the start-up rule, built afresh so that the clean-up process finds it
// without an App. Nothing is created here.
std::string dataFolder() {
  std::string base = absoluteEnv("LOCALAPPDATA");
  if (base.empty()) base = absoluteEnv("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = absoluteEnv("HOME");
    if (home.empty()) return {};
    base = joinPath(home, ".local/share");
  }
  return joinPath(base, "Velmo");
}

}  // namespace

std::string proxyBackupPath() {
  std::string root = dataFolder();
  if (root.empty()) return {};
  return joinPath(root, "proxy_backup.json");
}

bool hasProxyBackup() {
  std::string path = proxyBackupPath();
  if (path.empty()) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string encodeProxyBackup(const proxyBackup& b) {
  OrderedJson conns = OrderedJson::array();
  for (const connProxy& c : b.Conns) {
    OrderedJson rec = OrderedJson::object();
    rec["conn"] = c.Conn;
    rec["flags"] = c.Flags;
    rec["server"] = c.Server;
    rec["bypass"] = c.Bypass;
    rec["auto_config_url"] = c.AutoConf;
    conns.push_back(std::move(rec));
  }
  OrderedJson doc = OrderedJson::object();
  doc["conns"] = std::move(conns);
  return dumpJson(doc, 2);
}

std::optional<proxyBackup> decodeProxyBackup(const std::string& text) {
  std::optional<Json> doc = parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  proxyBackup out;
  auto conns = doc->find("conns");
  if (conns == doc->end() || conns->is_null()) return out;
  if (!conns->is_array()) return std::nullopt;
  for (const Json& rec : *conns) {
    if (!rec.is_object()) return std::nullopt;
    connProxy c;
    // A key of the wrong type makes the whole file unusable, like any other corruption;
    // a missing key leaves the field empty.
    auto readText = [&](const char* key, std::string& field) {
      auto it = rec.find(key);
      if (it == rec.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      field = it->get<std::string>();
      return true;
    };
    if (!readText("conn", c.Conn) || !readText("server", c.Server) || !readText("bypass", c.Bypass) ||
        !readText("auto_config_url", c.AutoConf))
      return std::nullopt;
    if (auto it = rec.find("flags"); it != rec.end() && !it->is_null()) {
      std::optional<long long> flags = jsonInt(rec, "flags");
      if (!flags || *flags < 0 || *flags > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
      c.Flags = static_cast<std::uint32_t>(*flags);
    }
    out.Conns.push_back(std::move(c));
  }
  return out;
}

Status writeProxyBackup(const proxyBackup& b) {
  std::string path = proxyBackupPath();
  if (path.empty()) return makeError("no data folder for the proxy backup");
  return writeFileInPlace(path, encodeProxyBackup(b), 0600);
}

std::optional<proxyBackup> readProxyBackup() {
  std::string path = proxyBackupPath();
  if (path.empty()) return std::nullopt;
  Result<std::string> text = readFile(path);
  if (!text) return std::nullopt;
  return decodeProxyBackup(*text);
}

void deleteProxyBackup() {
  std::string path = proxyBackupPath();
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace velmo
