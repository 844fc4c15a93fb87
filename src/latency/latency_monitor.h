// Free-node latency: a background refresh downloads the node catalogue over the physical
// network and measures every distinct node with the prober, keeping the figures in
// "free-latency.json" keyed by the network they were measured on. rankFreeNodes turns them into
// the node client's candidate order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/result.h"
#include "latency/direct_network.h"
#include "store/settings.h"

namespace velmo {

class HttpClient;

inline constexpr const char* kLatencyMethod = "proxy-head-204-v2";
inline constexpr auto kLatencyThrottle = std::chrono::minutes(30);
inline constexpr auto kLatencyTick = std::chrono::seconds(60);
inline constexpr auto kCatalogueDeadline = std::chrono::seconds(20);
inline constexpr long kCatalogueTimeoutMs = 15000;
inline constexpr size_t kCatalogueMaxBody = 4u << 20;
inline constexpr auto kScanDeadline = std::chrono::seconds(480);
inline constexpr int kScanWorkers = 2;
inline constexpr auto kNodeDeadline = std::chrono::seconds(3);
inline constexpr auto kWorkerPause = std::chrono::milliseconds(60);
inline constexpr auto kPersistEvery = std::chrono::nanoseconds(749'999'999);
inline constexpr int64_t kSampleValidityMs = 86'400'000;

struct latencySample {
  std::string Endpoint;
  int64_t Milliseconds = 0;
  int64_t At = 0;  // Unix milliseconds
};

struct latencyCache {
  std::string Method;
  std::string URL;
  std::string Network;
  std::map<std::string, latencySample> Samples;
};

struct FreeLatencyStatus {
  bool Checking = false;
  std::map<std::string, int64_t> Milliseconds;  // node id -> figure
  std::string Network;
};
OrderedJson toJson(const FreeLatencyStatus& s);

// The endpoint key of a node: SHA-256 of the method, the probe URL and the canonical form of its
// "out" object. Nodes with the same "out" share one key.
Result<std::string> freeProbeKey(const FreeNode& node);
// "out" re-encoded canonically: sorted keys, no white space, every number as a double in its
// shortest form (1 and 1.0 alike), <, > and & escaped. nullopt when it is not a JSON object.
std::optional<std::string> canonicalOut(std::string_view out);

std::vector<FreeNode> rankFreeNodes(const std::vector<FreeNode>& nodes, const std::string& region,
                                    const std::string& pinned, const std::map<std::string, int64_t>& latency);

// GET base + "/api/v1/free/nodes" through `dial`-connected sockets; the enabled nodes in order.
Result<std::vector<FreeNode>> fetchLatencyNodes(const ContextPtr& ctx, HttpClient& client, const std::string& base,
                                                std::function<Result<int>(const std::string&, int)> dial);

class latencyMonitor {
 public:
  using Measure = std::function<Result<int64_t>(const ContextPtr&, const directNetwork&, const FreeNode&)>;

  std::mutex mu;
  std::string path;
  latencyCache cache;
  bool checking = false;
  std::optional<Clock::TimePoint> lastStarted;
  bool startupDone = false;
  std::function<Result<directNetwork>()> network = currentDirectNetwork;
  Measure measure;  // tests only; otherwise each scan runs its own prober
  std::string binDir;
  std::string_view probeImage;  // the node client carried by the program
  std::function<void()> onChange;
  // Unix milliseconds for the samples' dates.
  std::function<int64_t()> nowMillis;

  FreeLatencyStatus status(const std::vector<FreeNode>& nodes);
  bool begin(Clock::TimePoint now, bool force);
  void finish();
  void scan(const ContextPtr& ctx, const directNetwork& net, const std::vector<FreeNode>& nodes);
  void persistLocked();
  bool startupDoneNow();

 private:
  void changed();
};

// Reads the cache file (any fault gives an empty cache); does not write it.
std::shared_ptr<latencyMonitor> newLatencyMonitor(const std::string& path);

}  // namespace velmo
