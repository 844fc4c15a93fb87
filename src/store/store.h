// The keeper of Settings: one mutex, one file ("settings.json"), whole-file rewrites.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "store/settings.h"

namespace velmo {

class Store {
 public:
  // Never fails: a missing or broken file gives defaults. A broken one is first moved aside
  // ("settings.json.bad-<UTC time>"); one that exists but cannot be read is never overwritten
  // in this run.
  static std::shared_ptr<Store> loadStore(const std::string& path);

  Settings Get() const;
  // Runs `change` under the lock, then rewrites the file. `change` only assigns fields: it
  // must not call the Store or take any other lock.
  void Update(const std::function<void(Settings&)>& change);
  // The session token unless it has expired.
  std::string Token() const;
  // The route-service host: Settings.RouteHost trimmed, else the built-in one.
  std::string routeHost() const;

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  void saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  Settings s_;
  bool keepOffFile_ = false;  // the file exists but could not be read: saves leave it alone
  bool warnedKeptOff_ = false;
};

std::string newDeviceID();

}  // namespace velmo
