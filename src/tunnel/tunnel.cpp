/*
 * Drives the connection through "off", "connecting", "on" and "disconnecting". Calls from outside
 * change the state and kill the helper where needed; wait() then sees the exit and completes the
 * stop or the relaunch. mu_ guards that state, hookMu_ the callbacks and inputs. attempt_ rises
 * with each connect and stop, so a launch that ends late can tell it has been overtaken.
 */
#include "tunnel/tunnel.h"

#include <unistd.h>

#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "store/store.h"
#include "tunnel/tasks.h"

namespace velmo {

// The tunnel must be owned by a shared_ptr, because its tasks use shared_from_this() and
// weak_from_this().
std::shared_ptr<Tunnel> Tunnel::newTunnel(const Paths& paths, std::shared_ptr<Store> store) {
  return std::shared_ptr<Tunnel>(new Tunnel(paths, std::move(store)));
}

Tunnel::Tunnel(const Paths& paths, std::shared_ptr<Store> store)
    : paths_(paths),
      store_(std::move(store)),
      inputs_(std::make_shared<const TunnelInputs>(TunnelInputs::embedded())),
      proxy_(ProxySetter::system()) {
  // A crash may have left the last helper's file, with the upstream password in clear.
  removeConfigLocked();
}

Tunnel::~Tunnel() = default;

void Tunnel::setOnState(std::function<void(const VPNSnapshot&)> onChange) {
  std::lock_guard lock(hookMu_);
  onChange_ = std::move(onChange);
}

void Tunnel::setOnError(std::function<void(const std::string&)> onError) {
  std::lock_guard lock(hookMu_);
  onError_ = std::move(onError);
}

void Tunnel::setFreeLatency(
    std::function<std::map<std::string, int64_t>(const std::vector<velmo::FreeNode>&)> f) {
  std::lock_guard lock(hookMu_);
  latency_ = std::move(f);
}

void Tunnel::setFreeRanking(
    std::function<std::vector<velmo::FreeNode>(const std::vector<velmo::FreeNode>&,
                                               const std::string&, const std::string&,
                                               const std::map<std::string, int64_t>&)>
        f) {
  std::lock_guard lock(hookMu_);
  ranking_ = std::move(f);
}

void Tunnel::setInputs(TunnelInputs inputs) {
  std::lock_guard lock(hookMu_);
  // A new object replaces the old one, so a config write in progress keeps reading the inputs it
  // started with.
  inputs_ = std::make_shared<const TunnelInputs>(std::move(inputs));
  exePath_[0].clear();
  exePath_[1].clear();
}

void Tunnel::setProxySetter(ProxySetter setter) {
  std::lock_guard lock(hookMu_);
  proxy_ = std::move(setter);
}

void Tunnel::setAfterLaunch(std::function<void(int pid)> hook) {
  std::lock_guard lock(hookMu_);
  afterLaunch_ = std::move(hook);
}

VPNSnapshot Tunnel::Snapshot() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

// Must be called with mu_ released, since Snapshot() locks it and the mutex is not recursive.
void Tunnel::emit() {
  std::function<void(const VPNSnapshot&)> cb;
  {
    std::lock_guard lock(hookMu_);
    cb = onChange_;
  }
  if (!cb) return;
  cb(Snapshot());
}

void Tunnel::fail(const std::string& message) {
  if (message.empty()) return;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lock(hookMu_);
    cb = onError_;
  }
  if (cb) cb(message);
}

// "disconnecting" is ignored, as the helper's exit will finish that stop.
void Tunnel::Toggle() {
  std::string state;
  {
    std::lock_guard lock(mu_);
    state = state_;
  }
  if (state == "off") {
    Connect();
  } else if (state == "on" || state == "connecting") {
    Disconnect();
  }
}

void Tunnel::Connect() {
  startRouteRefresh();
  // The refresh loop starts only once and then sleeps ten minutes between rounds, so each connect
  // asks for fresh regions itself.
  runTask([self = shared_from_this()] { self->refreshRouteRegionsOnce(); });
  uint64_t attempt;
  {
    std::lock_guard lock(mu_);
    if (cmd_ || state_ != "off") return;
    state_ = "connecting";
    attempt = ++attempt_;
    sent_ = received_ = 0;
    connectedAt_ = {};
    httpPort_ = socksPort_ = 0;
  }
  emit();
  if (Status s = start(attempt); !s) {
    {
      std::lock_guard lock(mu_);
      // A later attempt owns the state now; this one's failure is no longer news.
      if (attempt != attempt_) return;
      state_ = "off";
    }
    emit();
    fail("无法启动隧道：" + s.error());
  }
}

// With a helper running this only begins the stop, and wait() sets "off" once the process has
// ended. Without one there is no exit to wait for, so "off" is set here.
void Tunnel::Disconnect() {
  std::unique_lock lock(mu_);
  ++attempt_;  // a launch still preparing is cancelled
  if (cmd_) {
    std::shared_ptr<Process> p = cmd_;
    state_ = "disconnecting";
    // Tells wait() that the exit is wanted, so it reports no error; clearing restart_ keeps it
    // from launching again.
    stopping_ = true;
    restart_ = false;
    lock.unlock();
    emit();
    // Done before the kill, so the desktop is not left pointing at ports that have closed.
    restoreProxy();
    p->kill();
    return;
  }
  state_ = "off";
  lock.unlock();
  // Between a restart's old helper and its new one nothing listens on the ports the desktop
  // proxy points at.
  if (isProxyOn()) restoreProxy();
  emit();
}

void Tunnel::Shutdown() {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(mu_);
    p = cmd_;
    // The flags go first, so that wait() does not answer the kill below with a relaunch.
    stopping_ = true;
    restart_ = false;
    ++attempt_;
  }
  life_->cancel();
  restoreProxy();
  if (p) {
    p->kill();
    p->waitFor(std::chrono::seconds(2));
  }
  std::lock_guard lock(mu_);
  removeConfigLocked();
}

// The constructor may call this without mu_, as no other thread can reach the object yet.
void Tunnel::removeConfigLocked() {
  ::unlink(joinPath(paths_.root, "tunnel-config.json").c_str());
}

// Releases the caller's lock. Killing the helper is what triggers the relaunch: wait() finds
// restart_ set and calls start(). During "disconnecting" the flags stay untouched, so the stop
// wins. alwaysEmit publishes a changed choice even with no helper running.
void Tunnel::restartLocked(std::unique_lock<std::mutex>& lock, bool alwaysEmit) {
  std::shared_ptr<Process> p = cmd_;
  if (p && state_ != "disconnecting") {
    stopping_ = true;
    restart_ = true;
    state_ = "connecting";
    connectedAt_ = {};
  }
  lock.unlock();
  if (p) p->kill();
  if (p || alwaysEmit) emit();
}

void Tunnel::Restart() {
  std::unique_lock lock(mu_);
  restartLocked(lock, false);
}

void Tunnel::restartForNewTarget() {
  std::unique_lock lock(mu_);
  restartLocked(lock, true);
}

int Tunnel::ActiveHTTPPort() {
  std::lock_guard lock(mu_);
  return state_ == "on" ? httpPort_ : 0;
}

// Limits how often traffic counts are published without losing the last ones. After an emit at 0
// s, a notice at 0.3 s schedules another for about 1.3 s, and notices at 0.5 s and 0.9 s rely on
// it, because it reads the counters when it runs.
void Tunnel::trafficEmitLocked(std::unique_lock<std::mutex>& lock) {
  auto now = std::chrono::steady_clock::now();
  if (now - lastEmit_ >= std::chrono::seconds(1)) {
    lastEmit_ = now;
    lock.unlock();
    emit();
    return;
  }
  if (emitPending_) return;
  emitPending_ = true;
  lock.unlock();
  runTask([weak = weak_from_this()] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu_);
      // Cleared before the emit, so bytes arriving during the callback can schedule the next one.
      self->emitPending_ = false;
      self->lastEmit_ = std::chrono::steady_clock::now();
    }
    self->emit();
  });
}

}  // namespace velmo
