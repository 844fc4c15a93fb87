// The App's remote-configuration methods and the login gate.
#include "api/api_client.h"
#include "api/remote_config.h"
#include "app/app.h"
#include "latency/latency_monitor.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

OrderedJson App::configInfo() { return velmo::configInfo(store->Get(), connectGrace.load()); }

bool App::loggedIn() { return !store->Token().empty() && !store->Get().User.empty(); }

// Either the grace or a complete login lifts the gate; a token without a stored user still counts
// as logged out.
bool App::loginBlocked() { return store->Get().RequireLogin && !connectGrace.load() && !loggedIn(); }

Result<OrderedJson> App::RefreshConfig() {
  RefreshHooks hooks;
  hooks.emitSnapshot = [this] {
    if (tunnel) tunnel->emit();
  };
  hooks.requestFreeLatency = [this] {
    if (latency && !latency->startupDoneNow()) requestFreeLatency(true);
  };
  // Reports no result, so after a failed refresh the caller still gets a summary, built from the
  // settings as they stand.
  if (api) refreshRemoteConfig(*api, *store, hooks);
  return configInfo();
}

OrderedJson App::AllowConnectBeforeLogin() {
  // Lasts until the tunnel reports "on", when onTunnelState clears it.
  connectGrace.store(true);
  return configInfo();
}

}  // namespace velmo
