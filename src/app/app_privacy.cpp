// The readers of the app lock and disguise state that the page needs from its first snapshot.
#include "app/app.h"
#include "store/store.h"

namespace velmo {

bool App::lockEnabled() {
  const Settings s = store->Get();
  return !s.LockSalt.empty() && !s.LockHash.empty();
}

OrderedJson App::LockStatus() {
  const bool enabled = lockEnabled();
  OrderedJson info = OrderedJson::object();
  info["enabled"] = enabled;
  // Without a PIN nothing is locked, whatever the flag says.
  info["locked"] = enabled && locked.load();
  return info;
}

std::string App::DisguiseCurrent() {
  std::string key = store->Get().Disguise;
  return key.empty() ? "default" : key;
}

std::string App::disguiseLabel() {
  const std::string key = DisguiseCurrent();
  if (key == "calc") return "计算器";
  if (key == "clock") return "时钟";
  if (key == "notes") return "备忘录";
  if (key == "weather") return "天气";
  // "default" and any unknown key.
  return "Velmo";
}

}  // namespace velmo
