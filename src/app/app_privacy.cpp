// The app lock: the PIN is set, checked and removed here; the rules of the PIN and of its
// stored form are the privacy module's.
#include "app/app.h"
#include "common/log.h"
#include "privacy/lock.h"
#include "store/store.h"

namespace velmo {

bool App::lockEnabled() { return hasLockPin(store->Get()); }

OrderedJson App::LockStatus() { return lockInfo(lockEnabled(), locked.load()); }

Status App::SetLockPin(const std::string& pin) {
  if (lockEnabled() && locked.load()) return makeError("请先解锁应用");
  if (!pinAcceptable(pin)) return makeError("密码需为 6 位数字");
  Result<std::string> salt = newLockSalt();
  if (!salt) {
    logLine("lock: " + salt.error());
    return makeError("设置失败，请重试");
  }
  const std::string digest = lockHash(*salt, pin);
  store->Update([&](Settings& s) {
    s.LockSalt = *salt;
    s.LockHash = digest;
  });
  locked = false;
  return {};
}

bool App::VerifyLockPin(const std::string& pin) {
  if (!lockMatches(store->Get(), pin)) return false;
  locked = false;
  return true;
}

Status App::DisableLock() {
  if (lockEnabled() && locked.load()) return makeError("请先验证应用锁密码");
  if (Result<OrderedJson> off = SetConcealment(false); !off) return makeError(off.error());
  store->Update([](Settings& s) {
    s.LockSalt.clear();
    s.LockHash.clear();
  });
  locked = false;
  return {};
}

void App::lockOnHide() {
  if (!lockEnabled()) return;
  locked = true;
  if (ctx.load()) emit("concealment", ConcealmentStatus());
}

}  // namespace velmo
