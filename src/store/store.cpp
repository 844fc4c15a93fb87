/*
 * Keeps the one in-memory copy of Settings and mirrors it to disk. loadStore decides what an
 * existing file is worth: it is decoded, moved aside as damaged, or left alone with keepOffFile_
 * set, which turns every later save of that Store into a no-op. Readers get copies taken under the
 * mutex, while Update changes the settings and rewrites the file under one lock, so files are
 * written in the order of the changes.
 */
#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "common/build_config.h"
#include "common/files.h"
#include "common/log.h"
#include "common/rfc3339.h"
#include "store/protect.h"
#include "store/settings_file.h"
#include "store/settings_recovery.h"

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
  // Comes before decodeSettingsFile and saveLocked, which open and protect the secrets.
  prepareSecretProtection();
  std::shared_ptr<Store> store(new Store(path));
  removeStaleTemporaries(path);
  Settings s;
  // A file that is there but cannot be used costs the user their language, device id, upstream
  // and session: keep it, and say so, before starting from defaults.
  std::string damage;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is an ordinary first start: no log line, and saving stays allowed.
    if (errno != ENOENT) {
      logLine("settings: " + errnoText("stat", path) + "; starting from defaults and leaving the file alone");
      store->keepOffFile_ = true;
    }
  } else if (!S_ISREG(st.st_mode)) {
    logLine("settings: " + path + " is not a regular file; starting from defaults and leaving it alone");
    store->keepOffFile_ = true;
  } else if (st.st_size > kMaxSettingsBytes) {
    // Judged by size before reading, so an oversized file is never loaded into memory.
    damage = "the file is too large (" + std::to_string(st.st_size) + " bytes)";
  } else if (auto text = readFile(path); !text) {
    logLine("settings: " + text.error() + "; starting from defaults and leaving the file alone");
    store->keepOffFile_ = true;
  } else if (auto file = parseOrderedJson(*text); !file || !file->is_object()) {
    damage = "the file is not a JSON object";
  } else {
    s = decodeSettingsFile(*file);
  }
  if (!damage.empty()) {
    if (auto moved = moveDamagedAside(path)) {
      logLine("settings: " + damage + "; moved it to " + *moved + " and starting from defaults");
    } else {
      logLine("settings: " + damage + " and it could not be moved aside (" + moved.error() +
              "); starting from defaults and leaving it alone");
      // The damaged file is still at `path`, so the next save would overwrite the only copy.
      store->keepOffFile_ = true;
    }
  }
  // Every value but "ko", an empty one included, becomes "zh".
  if (s.Language != "ko") s.Language = "zh";
  std::lock_guard lock(store->mu_);
  store->s_ = std::move(s);
  // A missing or too short id is replaced and saved at once, so that the next start finds the same
  // one.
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
  // Held until the file is written. The mutex is not recursive, so calling Get from `change` would
  // deadlock.
  std::lock_guard lock(mu_);
  change(s_);
  saveLocked();
}

// The caller must hold mu_. Failures are only logged: the change stays in memory, and the next
// Update tries to write everything again.
void Store::saveLocked() {
  if (keepOffFile_) {
    if (!warnedKeptOff_) logLine("save settings: skipped, the existing file could not be read");
    warnedKeptOff_ = true;
    return;
  }
  auto text = encodeSettingsFile(s_);
  if (!text) {
    logLine("save settings: encoding failed");
    return;
  }
  if (Status st = writeFileAtomic(path_, *text, 0600); !st) logLine("save settings: " + st.error());
}

std::string Store::Token() const {
  // One copy, so the token and its expiry belong together even if an Update runs meanwhile.
  Settings s = Get();
  if (s.Token.empty()) return {};
  auto expires = parseRFC3339(s.TokenExpires);
  // A missing or unreadable expiry time counts as no expiry.
  if (!expires) return s.Token;
  if (std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) > *expires) {
    return {};
  }
  return s.Token;
}

std::string Store::routeHost() const {
  std::string host;
  {
    // The lock covers only the copy; the built-in host is looked up after it is released.
    std::lock_guard lock(mu_);
    host = trimSpace(s_.RouteHost);
  }
  return host.empty() ? config::routeHost() : host;
}

}  // namespace velmo
