#include "store/store.h"

#include <chrono>

#include "common/build_config.h"
#include "common/files.h"
#include "common/log.h"
#include "common/rfc3339.h"
#include "store/protect.h"
#include "store/settings_file.h"

namespace velmo {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::shared_ptr<Store> Store::loadStore(const std::string& path) {
  prepareSecretProtection();
  std::shared_ptr<Store> store(new Store(path));
  Settings s;
  if (auto text = readFile(path)) {
    auto file = parseOrderedJson(*text);
    if (file && file->is_object()) {
      s = decodeSettingsFile(*file);
    } else {
      logLine("settings file is not a JSON object; starting from defaults");
    }
  }
  if (s.Language != "ko") s.Language = "zh";
  std::lock_guard lock(store->mu_);
  store->s_ = std::move(s);
  if (store->s_.DeviceID.size() < 8) {
    store->s_.DeviceID = newDeviceID();
    store->saveLocked();
  }
  return store;
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  return s_;
}

void Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(s_);
  saveLocked();
}

void Store::saveLocked() {
  auto text = encodeSettingsFile(s_);
  if (!text) {
    logLine("save settings: encoding failed");
    return;
  }
  if (Status st = writeFileAtomic(path_, *text, 0600); !st) logLine("save settings: " + st.error());
}

std::string Store::Token() const {
  Settings s = Get();
  if (s.Token.empty()) return {};
  auto expires = parseRFC3339(s.TokenExpires);
  if (!expires) return s.Token;
  if (std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) > *expires) {
    return {};
  }
  return s.Token;
}

std::string Store::routeHost() const {
  std::string host;
  {
    std::lock_guard lock(mu_);
    host = trimSpace(s_.RouteHost);
  }
  return host.empty() ? config::routeHost() : host;
}

}  // namespace velmo
