#include "store/key_store.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <libsecret/secret.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/log.h"
#include "common/xdg_config.h"
#include "store/secret_box.h"

namespace velmo {

namespace {

constexpr const char* kPurposeAttr = "purpose";
constexpr const char* kPurpose = "settings-secrets";

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "io.velmo.Velmo.ProtectionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kPurposeAttr;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

std::optional<std::string> decodeKey(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  auto key = base64Decode(text);
  if (!key || key->size() != kSecretKeySize) return std::nullopt;
  return key;
}

// Without a session bus address GLib would try to launch a bus of its own; there is no Secret
// Service to find then anyway.
bool sessionBusKnown() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return run && *run && fileExists(joinPath(run, "bus"));
}

// Cancels `c` when `timeout` passes before the owner is destroyed.
class CancelAfter {
 public:
  CancelAfter(GCancellable* c, std::chrono::milliseconds timeout)
      : thread_([this, c, timeout] {
          bool finished;
          {
            std::unique_lock lock(mu_);
            finished = cv_.wait_for(lock, timeout, [this] { return done_; });
          }
          if (!finished) g_cancellable_cancel(c);
        }) {}
  ~CancelAfter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

enum class Answer { Found, Missing, NoAnswer };

struct Lookup {
  Answer answer;
  std::string key;
};

Lookup lookupServiceKey(GCancellable* cancel) {
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(keySchema(), cancel, &err, kPurposeAttr, kPurpose, nullptr);
  if (err) {
    logLine(std::string("secret service: ") + err->message);
    g_error_free(err);
    return {Answer::NoAnswer, {}};
  }
  if (!text) return {Answer::Missing, {}};
  auto key = decodeKey(text);
  secret_password_free(text);
  if (!key) {
    logLine("secret service: stored key is malformed");
    return {Answer::Missing, {}};
  }
  return {Answer::Found, *key};
}

bool storeServiceKey(GCancellable* cancel, const std::string& key) {
  GError* err = nullptr;
  std::string text = base64Encode(key);
  gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Velmo settings key",
                                           text.c_str(), cancel, &err, kPurposeAttr, kPurpose, nullptr);
  if (err) {
    logLine(std::string("secret service: ") + err->message);
    g_error_free(err);
    return false;
  }
  return ok;
}

std::optional<std::string> serviceKey(std::chrono::milliseconds timeout) {
  if (!sessionBusKnown()) return std::nullopt;
  GCancellable* cancel = g_cancellable_new();
  std::optional<std::string> result;
  {
    CancelAfter guard(cancel, timeout);
    Lookup found = lookupServiceKey(cancel);
    if (found.answer == Answer::Found) {
      result = found.key;
    } else if (found.answer == Answer::Missing) {
      auto fresh = newSecretKey();
      if (fresh && storeServiceKey(cancel, *fresh)) {
        // Read back what the service holds, in case another process stored one meanwhile.
        Lookup again = lookupServiceKey(cancel);
        if (again.answer == Answer::Found) result = again.key;
      }
    }
  }
  g_object_unref(cancel);
  return result;
}

std::optional<std::string> readKeyFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  return decodeKey(*text);
}

// Writes a fresh key beside `path` and moves it into place. Unless `replace`, a key file that
// another process created meanwhile is kept and its key returned.
Result<std::string> createKeyFile(const std::string& path, bool replace) {
  auto key = newSecretKey();
  if (!key) return makeError(key.error());
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return makeError(errnoText("create", path));
  ::fchmod(fd, 0600);
  std::string text = base64Encode(*key) + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) {
    std::string err = errnoText("write", tmpl);
    ::unlink(tmpl.c_str());
    return makeError(err);
  }
  int rc = replace ? ::rename(tmpl.c_str(), path.c_str()) : ::link(tmpl.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(tmpl.c_str());
  if (rc == 0) return *key;
  if (!replace && linkErr == EEXIST) {
    if (auto other = readKeyFile(path)) return *other;
  }
  errno = linkErr;
  return makeError(errnoText(replace ? "rename" : "link", path));
}

}  // namespace

std::string protectionKeyFilePath() {
  std::string base = userConfigDir();
  if (base.empty()) return {};
  return joinPath(joinPath(base, "velmo"), "secret.key");
}

Result<std::string> loadProtectionKey(std::chrono::milliseconds serviceTimeout) {
  std::string path = protectionKeyFilePath();
  bool damaged = false;
  if (!path.empty() && fileExists(path)) {
    auto text = readFile(path);
    // An unreadable file may still hold the key; only a file that reads but holds no key is
    // replaced.
    if (!text) return makeError(text.error());
    if (auto key = decodeKey(*text)) return *key;
    damaged = true;
  }
  if (!damaged) {
    if (auto key = serviceKey(serviceTimeout)) return *key;
  }
  if (path.empty()) return makeError("no configuration folder for the key file");
  std::string dir = path.substr(0, path.rfind('/'));
  if (Status s = makeDirs(dir, 0700); !s) return makeError(s.error());
  ::chmod(dir.c_str(), 0700);
  if (damaged) logLine("protection key file is damaged; making a new key");
  return createKeyFile(path, damaged);
}

}  // namespace velmo
