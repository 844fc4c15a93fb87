// Auto mode's probe: which mode of the fallback chain reaches its servers on this network.
#include "app/app.h"
#include "common/files.h"
#include "modes/probe_targets.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

std::vector<RaceTarget> App::psiphonTargets() {
  // Written by the tunnel before the Psiphon client first starts; none before that.
  auto list = readFile(joinPath(paths.tunnel, "embedded_server_entries"));
  if (!list) return {};
  return psiphonTargetsFrom(*list);
}

std::string App::raceFreeNodes() {
  return race(freeNodeTargets(store->Get().FreeNodes), raceLimit("free"));
}

std::string App::raceNodes(const std::string& mode) {
  return race(nodeTargets(store->Get().Hy2Servers, mode), raceLimit(mode));
}

std::string App::ProbeAuto() {
  const Settings before = store->Get();
  if (before.FreeForce) return "free";

  std::string mode;
  std::string label;
  for (const std::string& m : before.autoChain()) {
    if (m == "route") {
      label = race(routeTargets(store->routeHost(), before.RouteRegions), raceLimit(m));
    } else if (m == "psiphon") {
      label = race(psiphonTargets(), raceLimit(m));
    } else if (m == "free") {
      label = raceFreeNodes();
    } else {
      label = raceNodes(m);
    }
    if (!label.empty()) {
      mode = m;
      break;
    }
  }
  if (mode.empty()) return "";

  // Kept only when neither the configuration nor the network changed while racing.
  const std::string key = before.probeKey();
  bool stored = false;
  store->Update([&](Settings& s) {
    if (s.TunnelMode != before.TunnelMode || s.FreeForce != before.FreeForce ||
        s.ForceBackendMode != before.ForceBackendMode || s.AutoOrder != before.AutoOrder ||
        s.AutoDirect != before.AutoDirect || s.AutoDirectMode != before.AutoDirectMode ||
        s.probeKey() != key) {
      return;
    }
    s.AutoProbeMode = mode;
    s.AutoProbeIP = key;
    stored = true;
  });
  if (!stored) return store->Get().resolveMode();

  auto t = tunnel;
  if (mode == "psiphon") {
    store->Update([&](Settings& s) { s.Region = label; });
  } else if (mode == "route") {
    go([t, label] { t->SelectRegion(label); });
  } else {
    go([t, label] { t->SelectHy2Node(label); });
  }
  tunnel->emit();
  return mode;
}

}  // namespace velmo
