// The connection: one state machine ("off", "connecting", "on", "disconnecting"), at most one
// running helper process, its traffic counters and local ports, and the system-proxy flag.
// Everything the page sees of it is a VPNSnapshot sent through the state callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/embedded.h"
#include "common/json.h"
#include "common/result.h"
#include "store/paths.h"
#include "store/settings.h"

namespace velmo {

class Store;
class Process;

struct VPNSnapshot {
  std::string state = "off";
  std::string region;
  std::vector<std::string> regions;
  int64_t connectedAt = 0;  // Unix milliseconds while "on", else 0
  int64_t sent = 0;
  int64_t received = 0;
  int httpPort = 0;
  int socksPort = 0;
  bool systemProxy = false;  // the user's wish
  bool proxyOn = false;      // the fact
  std::string tunnelMode;    // as resolved
  std::vector<Hy2Server> hy2Nodes;
  std::string hy2Node;
  std::vector<velmo::FreeNode> freeNodes;
  std::string freeNode;
  std::string routeHost;
  bool operator==(const VPNSnapshot&) const = default;
};

// Keys "state", "region", "regions", "connected_at", "sent", "received", "http_port",
// "socks_port", "system_proxy", "proxy_on", "tunnel_mode", then "hy2_nodes", "hy2_node",
// "free_nodes", "free_node", "route_host" only when not empty.
OrderedJson toJson(const VPNSnapshot& s);

// The desktop proxy operations the tunnel drives. The default is the real one (sysproxy.h);
// tests substitute their own.
struct ProxySetter {
  std::function<Status(int httpPort, int socksPort)> enable;
  std::function<Status()> restore;
  std::function<bool()> hasBackup;
  static ProxySetter system();
};

// What the program carries for the helpers: both payloads, the Psiphon base configuration and
// the two server lists. The default is what the build embedded.
struct TunnelInputs {
  embedded::Bytes psiphonPayload;
  embedded::Bytes nodePayload;
  std::string baseConfig;
  std::string serverList;
  std::string routeServerList;
  static TunnelInputs embedded();
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  using Clock = std::chrono::system_clock;

  static std::shared_ptr<Tunnel> newTunnel(const Paths& paths, std::shared_ptr<Store> store);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Installed once by the App before anything connects.
  void setOnState(std::function<void(const VPNSnapshot&)> onChange);
  void setOnError(std::function<void(const std::string&)> onError);

  VPNSnapshot Snapshot();
  void Toggle();
  void Connect();
  void Disconnect();
  // Program or session end: proxy restored, helper killed, at most 2 s of waiting.
  void Shutdown();
  // Start a new helper with the current settings when one runs (upstream proxy changed).
  void Restart();
  // The same after a change of region or node; always emits.
  void restartForNewTarget();
  // httpPort while "on", else 0.
  int ActiveHTTPPort();

  // System proxy, tunnel side. proxyMu is never taken while mu is held.
  void SetSystemProxy(bool on);
  bool isProxyOn();
  void applyProxy(int httpPort, int socksPort);
  void restoreProxy();

  void emit();
  void fail(const std::string& message);

  // Extracts the Psiphon client (node = false) or the node client into Paths.bin.
  Result<std::string> ensureExe(bool node);
  // "tunnel-config.json" for the Psiphon client.
  Status writeConfig(const std::string& path, int httpPort, int socksPort);
  // "tunnel-config.json" for the node client ("free", "hysteria2", "anytls").
  Status writeHy2Config(const std::string& path, int httpPort, int socksPort);

  // Free-node latencies of the current network (node id -> milliseconds), used to rank free
  // nodes for the node client; installed by the App from its latency monitor.
  void setFreeLatency(
      std::function<std::map<std::string, int64_t>(const std::vector<velmo::FreeNode>&)> f);
  // Ranks free nodes for the node client (region, pinned node, latencies).
  void setFreeRanking(std::function<std::vector<velmo::FreeNode>(
                          const std::vector<velmo::FreeNode>&, const std::string& region,
                          const std::string& pinned, const std::map<std::string, int64_t>&)>
                          f);
  // Route service and target selection.
  void SelectRegion(const std::string& code);
  void SelectHy2Node(const std::string& ref);
  void SelectRouteNode(const std::string& country, const std::string& server);
  void refreshRouteRegionsOnce();
  // Starts the 10-minute route-region refresh once per process.
  void startRouteRefresh();
  // Test seams.
  void setInputs(TunnelInputs inputs);
  void setProxySetter(ProxySetter setter);
  // Runs after a helper was started and before it becomes the current one.
  void setAfterLaunch(std::function<void(int pid)> hook);
  // The clock of the reachability check's delay and the route-region refresh.
  void setClock(std::shared_ptr<velmo::Clock> clock);

 private:
  Tunnel(const Paths& paths, std::shared_ptr<Store> store);

  VPNSnapshot snapshotLocked();
  // Launches a helper for connection attempt `attempt`. One launch at a time: a second waits
  // for the first to finish preparing; a launch whose attempt was replaced or cancelled
  // meanwhile kills its process instead of making it the tunnel's.
  Status start(uint64_t attempt);
  // "tunnel-config.json" holds the upstream password in clear: it lives only while a helper may
  // read it. Called with mu held.
  void removeConfigLocked();
  void readNotices(std::shared_ptr<Process> process, int stderrFd);
  void handleLine(const std::shared_ptr<Process>& process, std::string line);
  void handleNotice(const std::shared_ptr<Process>& process, const std::string& type,
                    const Json& data);
  // `noticesRead` becomes ready once readNotices has seen the end of the process's output.
  void wait(std::shared_ptr<Process> process, std::shared_future<void> noticesRead);
  void trafficEmitLocked(std::unique_lock<std::mutex>& lock);
  void restartLocked(std::unique_lock<std::mutex>& lock, bool alwaysEmit);
  // Starts the reachability check through the tunnel, 10 s after `process` came up.
  void scheduleGoogleCheck(std::shared_ptr<Process> process);
  std::shared_ptr<velmo::Clock> clock();

  Paths paths_;
  std::shared_ptr<Store> store_;

  std::mutex mu_;
  std::shared_ptr<Process> cmd_;
  std::string state_ = "off";
  Clock::time_point connectedAt_{};
  int64_t sent_ = 0;
  int64_t received_ = 0;
  int httpPort_ = 0;
  int socksPort_ = 0;
  bool stopping_ = false;
  bool restart_ = false;
  uint64_t attempt_ = 0;     // changes on every Connect and Disconnect
  bool launching_ = false;   // a start() is preparing a helper
  std::condition_variable launchDone_;
  std::string lastError_;
  bool upstreamErr_ = false;
  std::chrono::steady_clock::time_point lastEmit_{};
  bool emitPending_ = false;
  // The running helper's pending reachability check; cancelled when that helper ends, so a
  // quick disconnect does not leave a thread asleep for the rest of the 10 s.
  std::shared_ptr<Process> checked_;
  ContextPtr checkLife_;

  std::mutex proxyMu_;
  // Written under proxyMu_; the snapshot reads it without that lock, so a slow restore never
  // stalls readers that hold mu_.
  std::atomic<bool> proxyOn_{false};

  // Guards the fields below; never held across a call out.
  std::mutex hookMu_;
  std::string exePath_[2];
  // Each helper file's name and the inputs it was worked out from: the name's digest reads the
  // whole payload, which need not happen on every connect.
  std::shared_ptr<const TunnelInputs> namedInputs_[2];
  std::string exeName_[2];
  std::function<void(const VPNSnapshot&)> onChange_;
  std::function<void(const std::string&)> onError_;
  std::function<std::map<std::string, int64_t>(const std::vector<velmo::FreeNode>&)> latency_;
  std::function<std::vector<velmo::FreeNode>(const std::vector<velmo::FreeNode>&,
                                             const std::string&, const std::string&,
                                             const std::map<std::string, int64_t>&)>
      ranking_;
  std::function<void(int)> afterLaunch_;
  std::shared_ptr<velmo::Clock> clock_ = velmo::Clock::real();
  // Ends at Shutdown: background requests and waits of the tunnel's tasks stop with it.
  const ContextPtr life_ = Context::background();
  std::shared_ptr<const TunnelInputs> inputs_;
  ProxySetter proxy_;
};

// Helpers of the launch, free functions so they can be tested alone.
Status writeIfChanged(const std::string& path, std::string_view data);
// current, then preferred, then up to five system-assigned ports; never `avoid`; 0 when none.
int pickPort(int preferred, int current, int avoid);
bool portFree(int port);
// Exactly two ASCII capital letters.
bool isRegionCode(std::string_view text);
// "host:port", IPv6 addresses in brackets.
std::string hostPort(const std::string& host, int port);
// The route server list with the lines naming the preferred route server first.
std::string preferRouteEntry(std::string_view list, const std::string& routeHost);

}  // namespace velmo
