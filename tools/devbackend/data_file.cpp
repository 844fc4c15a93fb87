#include "data_file.h"

#include "common/files.h"

namespace devbackend {

using velmo::OrderedJson;

namespace {

OrderedJson app(int id, const char* name, const char* package, const char* description,
                const char* category, const char* url, bool featured, int sort) {
  return OrderedJson{{"id", id},           {"name", name},
                     {"package_name", package}, {"icon_url", ""},
                     {"description", description}, {"category", category},
                     {"download_url", url},   {"featured", featured},
                     {"sort", sort}};
}

OrderedJson appsCatalogue() {
  OrderedJson categories = OrderedJson::array();
  categories.push_back({{"slug", "tools"}, {"name", "实用工具"}, {"sort", 1}});
  categories.push_back({{"slug", "reading"}, {"name", "阅读学习"}, {"sort", 2}});
  OrderedJson apps = OrderedJson::array();
  apps.push_back(app(101, "Proton Mail", "ch.protonmail.android", "端到端加密的电子邮箱，保护往来信件。",
                     "tools", "https://play.google.com/store/apps/details?id=ch.protonmail.android",
                     true, 1));
  apps.push_back(app(102, "Duolingo", "com.duolingo", "每天几分钟，轻松学习一门外语。", "reading",
                     "https://play.google.com/store/apps/details?id=com.duolingo", false, 2));
  apps.push_back(app(103, "Bitwarden", "com.x8bit.bitwarden", "开源的密码管理器，在各设备间同步。",
                     "tools", "https://play.google.com/store/apps/details?id=com.x8bit.bitwarden",
                     false, 3));
  return OrderedJson{{"categories", categories}, {"apps", apps}};
}

OrderedJson release(const char* platform) {
  return OrderedJson{{"version_code", 98},
                     {"version_name", "1.2.94"},
                     {"force_update", false},
                     {"changelog", "稳定性改进。"},
                     {"download_url", std::string("https://www.velmo.invalid/download/") + platform}};
}

}  // namespace

OrderedJson DataFile::defaults(bool demo) {
  OrderedJson config = {{"require_login", false},
                        {"announcement_popup", demo ? "launch" : "off"},
                        {"kefu_url", demo ? "https://www.velmo.invalid/support" : ""},
                        {"tunnel_mode", demo ? "free" : "psiphon"},
                        {"force_backend_mode", false},
                        {"free_force", false},
                        {"auto_direct", false},
                        {"auto_direct_mode", "route"},
                        {"auto_order", ""}};
  OrderedJson hy2 = OrderedJson::array();
  if (demo) {
    hy2.push_back({{"name", "东京 01"}, {"region", "JP"},
                   {"uri", "hysteria2://demo@127.0.0.1:1?sni=localhost#JP01"}});
  }
  OrderedJson countries = OrderedJson::array();
  for (const char* c : {"US", "JP", "SG", "GB", "DE"}) {
    countries.push_back({{"country", c}, {"status", "connected"}});
  }
  countries.push_back({{"country", "FR"}, {"status", "maintenance"}});
  return OrderedJson{{"config", config},
                     {"hy2_servers", hy2},
                     {"free_nodes", OrderedJson::array()},
                     {"releases", {{"linux", release("linux")}, {"windows", release("windows")}}},
                     {"apps", appsCatalogue()},
                     {"route_countries", countries},
                     {"token_ttl_seconds", 30 * 24 * 3600}};
}

velmo::Status DataFile::ensure() {
  std::lock_guard<std::mutex> g(mu_);
  if (velmo::fileExists(path_)) return {};
  return saveLocked(defaults(demo_));
}

std::optional<OrderedJson> DataFile::load() const {
  std::lock_guard<std::mutex> g(mu_);
  auto text = velmo::readFile(path_);
  if (!text) return std::nullopt;
  auto doc = velmo::parseOrderedJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

velmo::Status DataFile::set(const std::string& key, const OrderedJson& value) {
  std::lock_guard<std::mutex> g(mu_);
  OrderedJson doc = defaults(demo_);
  if (auto text = velmo::readFile(path_)) {
    if (auto parsed = velmo::parseOrderedJson(*text); parsed && parsed->is_object()) doc = *parsed;
  }
  doc[key] = value;
  return saveLocked(doc);
}

velmo::Status DataFile::reset() {
  std::lock_guard<std::mutex> g(mu_);
  return saveLocked(defaults(demo_));
}

velmo::Status DataFile::saveLocked(const OrderedJson& doc) {
  return velmo::writeFileAtomic(path_, velmo::dumpJson(doc, 2, false) + "\n", 0600);
}

}  // namespace devbackend
