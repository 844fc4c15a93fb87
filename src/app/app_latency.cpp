// Free-node latency, the App's side: the monitor's triggers, the refresh task and the page's
// view of the figures.
#include "api/http_client.h"
#include "app/app.h"
#include "common/build_config.h"
#include "common/files.h"
#include "common/log.h"
#include "latency/latency_monitor.h"
#include "modes/mode.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo::embedded::node {
std::string_view data();
}  // namespace velmo::embedded::node

namespace velmo {

void App::initializeLatency() {
  latency = newLatencyMonitor(joinPath(paths.root, "free-latency.json"));
  latency->binDir = paths.bin;
  latency->probeImage = embedded::node::data();
  std::weak_ptr<latencyMonitor> weak = latency;
  tunnel->setFreeLatency([weak](const std::vector<FreeNode>& nodes) {
    auto m = weak.lock();
    return m ? m->status(nodes).Milliseconds : std::map<std::string, int64_t>{};
  });
  tunnel->setFreeRanking(rankFreeNodes);
  latency->onChange = [this] {
    if (ctx.load()) emit("free-latency", GetFreeNodeLatency());
  };
}

OrderedJson App::GetFreeNodeLatency() {
  if (!latency) return toJson(FreeLatencyStatus{});
  return toJson(latency->status(store->Get().FreeNodes));
}

void App::requestFreeLatency(bool force) {
  if (!ctx.load() || !latency) return;
  if (normalizeTunnelMode(store->Get().resolveMode()) != "free") return;
  if (!latency->begin(latencyClock->now(), force)) return;
  auto m = latency;
  // Everything from here may wait on the system (the status reads the adapters): never on the
  // caller's thread, which may be the window's.
  go([this, m] {
    m->onChange();  // the page now sees the check running
    auto net = m->network();
    if (!net) {
      m->finish();
      return;
    }
    const directNetwork dn = *net;
    auto fetched = [&] {
      HttpClient client(config::extraCAFile());
      auto dl = Context::withTimeout(life(), kCatalogueDeadline);
      auto r = fetchLatencyNodes(dl, client, config::apiBase(),
                                 [&dn, dl](const std::string& host, int port) { return dn.dialTCP(dl, host, port); });
      dl->cancel();
      return r;
    }();
    if (!fetched) {
      logf("free latency: %s", fetched.error().c_str());
      m->finish();
      return;
    }
    store->Update([&](Settings& s) { s.FreeNodes = *fetched; });
    tunnel->emit();
    m->scan(life(), dn, store->Get().FreeNodes);
  });
}

void App::watchFreeLatency() {
  while (life()->wait(kLatencyTick)) requestFreeLatency(false);
}

}  // namespace velmo
