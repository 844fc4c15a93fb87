/*
 * Measures how fast nodes answer and keeps the figures in memory and in a JSON file. begin claims
 * the single scan slot, scan measures with a pool of worker threads and gives the slot back
 * through finish, and status reads out the figures valid for the current network. scan never sets
 * the checking flag itself, so begin must have returned true before it runs. mu guards the cache
 * and the flags, while the scan queue has a lock of its own.
 */
#include "latency/latency_monitor.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "common/build_config.h"
#include "common/files.h"
#include "common/json.h"
#include "latency/url_probe_session.h"

namespace velmo {

namespace {

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

latencyCache freshCache(const std::string& network) {
  latencyCache c;
  c.Method = kLatencyMethod;
  c.URL = config::probeURL();
  c.Network = network;
  return c;
}

latencyCache readCache(const std::string& path) {
  latencyCache c;
  auto text = readFile(path);
  // A missing or unreadable file is no error: the cache is returned as constructed.
  if (!text) return c;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return c;
  c.Method = jsonString(*j, "method").value_or("");
  c.URL = jsonString(*j, "url").value_or("");
  c.Network = jsonString(*j, "network").value_or("");
  if (auto s = j->find("samples"); s != j->end() && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) {
      auto ms = jsonInt(it.value(), "milliseconds");
      auto at = jsonInt(it.value(), "at");
      if (!ms || !at) continue;  // a damaged entry is dropped, not the file
      // An entry without an endpoint field falls back to its own key.
      c.Samples[it.key()] = latencySample{jsonString(it.value(), "endpoint").value_or(it.key()), *ms, *at};
    }
  }
  return c;
}

struct Endpoint {
  FreeNode node;
  std::string key;
};

}  // namespace

OrderedJson toJson(const FreeLatencyStatus& s) {
  OrderedJson ms = OrderedJson::object();
  for (const auto& [id, v] : s.Milliseconds) ms[id] = v;
  OrderedJson j = OrderedJson::object();
  j["checking"] = s.Checking;
  j["milliseconds"] = std::move(ms);
  j["network"] = s.Network;
  return j;
}

std::shared_ptr<latencyMonitor> newLatencyMonitor(const std::string& path) {
  auto m = std::make_shared<latencyMonitor>();
  m->path = path;
  m->cache = readCache(path);
  // Figures taken with another method or probe URL are not comparable, so the whole cache is
  // dropped.
  if (m->cache.Method != kLatencyMethod || m->cache.URL != config::probeURL()) m->cache = freshCache("");
  m->nowMillis = unixMillis;
  return m;
}

void latencyMonitor::changed() {
  if (onChange) onChange();
}

bool latencyMonitor::startupDoneNow() {
  std::lock_guard lock(mu);
  return startupDone;
}

bool latencyMonitor::begin(Clock::TimePoint now, bool force) {
  std::lock_guard lock(mu);
  if (checking) return false;
  // The throttle applies only if now is not before the last start, so a clock set back cannot
  // block scans. force skips the throttle but not the running-scan test above.
  if (!force && lastStarted && now >= *lastStarted && now - *lastStarted < kLatencyThrottle) return false;
  checking = true;
  startupDone = true;
  lastStarted = now;
  return true;
}

// The lock is released before the notification, so a handler may call status without deadlocking.
void latencyMonitor::finish() {
  {
    std::lock_guard lock(mu);
    checking = false;
  }
  changed();
}

// The caller must hold mu, as the name says; the samples are read here without locking.
void latencyMonitor::persistLocked() {
  Json samples = Json::object();
  for (const auto& [key, s] : cache.Samples) {
    Json e = Json::object();
    e["at"] = s.At;
    e["endpoint"] = s.Endpoint;
    e["milliseconds"] = s.Milliseconds;
    samples[key] = std::move(e);
  }
  Json j = Json::object();
  j["method"] = cache.Method;
  j["network"] = cache.Network;
  j["samples"] = std::move(samples);
  j["url"] = cache.URL;
  // Losing the file only costs a rescan; the figures stay in memory either way.
  (void)writeFileAtomic(path, dumpJson(j), 0600);
}

FreeLatencyStatus latencyMonitor::status(const std::vector<FreeNode>& nodes) {
  // The network is looked up before mu is taken, so a slow lookup does not hold up the workers.
  auto net = network ? network() : Result<directNetwork>(makeError("no network"));
  FreeLatencyStatus st;
  std::lock_guard lock(mu);
  st.Checking = checking;
  if (!net) return st;
  st.Network = net->Key;
  if (cache.Network != net->Key) return st;
  const int64_t now = nowMillis ? nowMillis() : unixMillis();
  for (const FreeNode& n : nodes) {
    auto key = freeProbeKey(n);
    if (!key) continue;
    auto it = cache.Samples.find(*key);
    if (it == cache.Samples.end()) continue;
    const int64_t age = now - it->second.At;
    // A negative age means the clock was set back, and such a sample is not shown. Failed
    // measurements are reported too, as -1, which sets them apart from nodes not yet measured.
    if (age >= 0 && age < kSampleValidityMs) st.Milliseconds[n.ID] = it->second.Milliseconds;
  }
  return st;
}

void latencyMonitor::scan(const ContextPtr& ctx, const directNetwork& net, const std::vector<FreeNode>& nodes) {
  ContextPtr scanCtx = Context::withTimeout(ctx ? ctx : Context::background(), kScanDeadline);
  Measure how = measure;
  std::shared_ptr<urlProbeSession> session;
  if (!how) {
    auto started = startURLProbeSession(scanCtx, binDir, probeImage);
    // This early exit must still call finish, or checking would stay true and begin would refuse
    // every later scan.
    if (!started) {
      scanCtx->cancel();
      finish();
      return;
    }
    session = *started;
    how = [session](const ContextPtr& c, const directNetwork& n, const FreeNode& f) { return session->measure(c, n, f); };
  }
  {
    std::lock_guard lock(mu);
    if (cache.Network != net.Key) cache = freshCache(net.Key);
  }
  changed();

  std::vector<Endpoint> endpoints;
  std::set<std::string> keys;
  for (const FreeNode& n : nodes) {
    // A node with no Enabled value counts as enabled.
    if (n.Enabled && !*n.Enabled) continue;
    auto key = freeProbeKey(n);
    // Nodes sharing a probe key are measured once; status finds that one sample for each of them.
    if (!key || keys.contains(*key)) continue;
    keys.insert(*key);
    endpoints.push_back({n, *key});
  }

  std::mutex qmu;
  std::condition_variable qcv;
  // The queue holds pointers into endpoints, which must not change until the workers have been
  // joined.
  std::deque<const Endpoint*> queue;
  bool closed = false;
  bool wroteOnce = false;
  Context::Clock::time_point lastWrite{};

  auto worker = [&] {
    for (;;) {
      const Endpoint* e = nullptr;
      {
        std::unique_lock lock(qmu);
        // A worker leaves only when the queue is both closed and empty, so an endpoint queued just
        // before closing is still taken.
        qcv.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) return;
        e = queue.front();
        queue.pop_front();
        // This wakes the feeding loop, which waits for the queue to empty.
        qcv.notify_all();
      }
      if (scanCtx->done()) return;
      auto current = network ? network() : Result<directNetwork>(makeError("no network"));
      if (!current || current->Key != net.Key) {
        // Figures of two networks are never mixed.
        scanCtx->cancel();
        return;
      }
      auto nodeCtx = Context::withTimeout(scanCtx, kNodeDeadline);
      auto ms = how(nodeCtx, net, e->node);
      nodeCtx->cancel();
      // A measurement cut short by the end of the scan says nothing about the node, so it is not
      // stored as a failure.
      if (scanCtx->done()) return;
      const int64_t value = ms && *ms > 0 ? *ms : -1;
      {
        std::lock_guard lock(mu);
        cache.Samples[e->key] = latencySample{e->key, value, nowMillis ? nowMillis() : unixMillis()};
        auto now = Context::Clock::now();
        // The first result is saved at once and later ones only after kPersistEvery has passed. mu
        // also guards wroteOnce and lastWrite, which the workers share.
        if (!wroteOnce || now - lastWrite > kPersistEvery) {
          persistLocked();
          wroteOnce = true;
          lastWrite = now;
        }
      }
      changed();
      if (!scanCtx->wait(kWorkerPause)) return;
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kScanWorkers; ++i) workers.emplace_back(worker);
  for (const Endpoint& e : endpoints) {
    std::unique_lock lock(qmu);
    // One at a time: the next endpoint is offered only once a worker took the previous one.
    while (!queue.empty() && !scanCtx->done()) qcv.wait_for(lock, std::chrono::milliseconds(50));
    if (scanCtx->done()) break;
    queue.push_back(&e);
    qcv.notify_all();
  }
  {
    std::lock_guard lock(qmu);
    closed = true;
    // Endpoints not yet taken are dropped when the scan ended early.
    if (scanCtx->done()) queue.clear();
  }
  qcv.notify_all();
  for (auto& t : workers) t.join();
  {
    std::lock_guard lock(mu);
    // Samples of nodes no longer listed are removed. keys holds every accepted node, so one this
    // scan did not reach keeps its earlier figure.
    for (auto it = cache.Samples.begin(); it != cache.Samples.end();) {
      it = keys.contains(it->first) ? std::next(it) : cache.Samples.erase(it);
    }
    // This last write covers results that the interval above held back.
    persistLocked();
  }
  // The session is closed only after the join, since the workers measure through it.
  if (session) session->Close();
  scanCtx->cancel();
  finish();
}

}  // namespace velmo
