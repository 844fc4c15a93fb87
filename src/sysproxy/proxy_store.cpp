#include "sysproxy/proxy_store.h"

#include <mutex>

namespace velmo {

namespace {
std::mutex gStoreMu;
std::shared_ptr<ProxyStore> gStore;
}  // namespace

std::shared_ptr<ProxyStore> currentProxyStore() {
  std::lock_guard lock(gStoreMu);
  if (!gStore) gStore = newPlatformProxyStore();
  return gStore;
}

void setProxyStore(std::shared_ptr<ProxyStore> store) {
  std::lock_guard lock(gStoreMu);
  gStore = std::move(store);
}

}  // namespace velmo
