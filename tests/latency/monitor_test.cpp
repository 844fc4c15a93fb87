// The latency monitor with a stand-in measurement: throttle, validity, duplicates, a network
// that changes under a scan, and a damaged cache file.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/build_config.h"
#include "common/files.h"
#include "common/json.h"
#include "latency/latency_monitor.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

FreeNode node(const std::string& id, const std::string& out) {
  FreeNode n;
  n.ID = id;
  n.Region = "US";
  n.Out = out;
  return n;
}

directNetwork net(const std::string& key) {
  directNetwork n;
  n.Name = "eth0";
  n.Key = key;
  n.Index = n.IPv6Index = 2;
  return n;
}

struct Fixture {
  TempDir dir;
  std::shared_ptr<latencyMonitor> m;
  std::atomic<int64_t> now{1'700'000'000'000};
  std::atomic<int> changes{0};
  std::string key = "net-a";
  std::mutex keyMu;

  Fixture() { reopen(); }
  void reopen() {
    m = newLatencyMonitor(dir.path("free-latency.json"));
    m->nowMillis = [this] { return now.load(); };
    m->network = [this]() -> Result<directNetwork> {
      std::lock_guard l(keyMu);
      if (key.empty()) return makeError("no physical network with a gateway");
      return net(key);
    };
    m->onChange = [this] { ++changes; };
  }
  void setKey(const std::string& k) {
    std::lock_guard l(keyMu);
    key = k;
  }
};

TEST(LatencyMonitor, Throttle) {
  Fixture f;
  ManualClock clock;
  const auto t0 = clock.now();
  EXPECT_TRUE(f.m->begin(t0, false));
  EXPECT_FALSE(f.m->begin(t0 + 1s, true)) << "a second trigger while checking is refused, even forced";
  f.m->finish();
  struct {
    std::chrono::minutes after;
    bool force;
    bool want;
  } cases[] = {{29min, false, false}, {31min, false, true}, {1min, true, true}};
  auto last = t0;
  for (const auto& c : cases) {
    EXPECT_EQ(f.m->begin(last + c.after, c.force), c.want) << c.after.count() << " min, force " << c.force;
    if (c.want) {
      last += c.after;
      f.m->finish();
    }
  }
  // A clock that went backwards does not hold refreshes off.
  EXPECT_TRUE(f.m->begin(last - 5min, false));
  f.m->finish();
  EXPECT_TRUE(f.m->startupDoneNow());
}

TEST(LatencyMonitor, ScanMeasuresDistinctNodesAndStatusFollowsValidity) {
  Fixture f;
  std::mutex mu;
  std::multiset<std::string> measured;
  f.m->measure = [&](const ContextPtr& ctx, const directNetwork&, const FreeNode& n) -> Result<int64_t> {
    EXPECT_TRUE(ctx->deadline().has_value());
    std::lock_guard l(mu);
    measured.insert(n.ID);
    if (n.ID == "dead") return makeError("probe process stopped");
    if (n.ID == "zero") return int64_t{0};
    return int64_t{100 + static_cast<int64_t>(measured.size())};
  };
  const std::vector<FreeNode> nodes = {node("a", R"({"port":1})"), node("twin", R"({"port":1.0})"),
                                       node("dead", R"({"port":2})"), node("zero", R"({"port":3})"),
                                       node("nullout", "null")};
  ASSERT_TRUE(f.m->begin(ManualClock().now(), true));
  f.m->scan(Context::background(), net("net-a"), nodes);
  EXPECT_EQ(measured, (std::multiset<std::string>{"a", "dead", "zero"}));

  auto st = f.m->status(nodes);
  EXPECT_FALSE(st.Checking);
  EXPECT_EQ(st.Network, "net-a");
  ASSERT_EQ(st.Milliseconds.size(), 4u);
  EXPECT_GT(st.Milliseconds["a"], 0);
  EXPECT_EQ(st.Milliseconds["twin"], st.Milliseconds["a"]);
  EXPECT_EQ(st.Milliseconds["dead"], -1);
  EXPECT_EQ(st.Milliseconds["zero"], -1);
  EXPECT_FALSE(st.Milliseconds.contains("nullout"));
  EXPECT_GT(f.changes.load(), 3);

  // The file is reused by the next run; 23 h 59 min counts, 24 h does not, the future does not.
  f.reopen();
  f.now += 86'400'000 - 60'000;
  EXPECT_EQ(f.m->status(nodes).Milliseconds.size(), 4u);
  f.now += 60'000;
  EXPECT_TRUE(f.m->status(nodes).Milliseconds.empty());
  f.now -= 2 * 86'400'000;
  EXPECT_TRUE(f.m->status(nodes).Milliseconds.empty());
  f.now += 86'400'000;

  // Another network hides every figure; no network gives an empty status.
  f.setKey("net-b");
  st = f.m->status(nodes);
  EXPECT_TRUE(st.Milliseconds.empty());
  EXPECT_EQ(st.Network, "net-b");
  f.setKey("");
  st = f.m->status(nodes);
  EXPECT_TRUE(st.Milliseconds.empty());
  EXPECT_EQ(st.Network, "");
}

TEST(LatencyMonitor, NetworkChangeStopsTheScan) {
  Fixture f;
  std::atomic<int> calls{0};
  f.m->measure = [&](const ContextPtr&, const directNetwork&, const FreeNode&) -> Result<int64_t> {
    if (++calls == 2) f.setKey("net-b");
    return int64_t{50};
  };
  std::vector<FreeNode> nodes;
  for (int i = 0; i < 20; ++i) nodes.push_back(node("n" + std::to_string(i), "{\"port\":" + std::to_string(i) + "}"));
  f.m->scan(Context::background(), net("net-a"), nodes);
  EXPECT_LE(calls.load(), 3) << "each worker stops before its next measurement";
  {
    std::lock_guard l(f.m->mu);
    EXPECT_EQ(f.m->cache.Network, "net-a");
    EXPECT_GE(f.m->cache.Samples.size(), 1u);
  }
  // The next scan on the new network starts afresh.
  f.m->measure = [&](const ContextPtr&, const directNetwork&, const FreeNode&) -> Result<int64_t> { return int64_t{7}; };
  f.m->scan(Context::background(), net("net-b"), {nodes[5]});
  std::lock_guard l(f.m->mu);
  EXPECT_EQ(f.m->cache.Network, "net-b");
  EXPECT_EQ(f.m->cache.Samples.size(), 1u);
}

TEST(LatencyMonitor, EmptyCatalogueClearsSamples) {
  Fixture f;
  f.m->measure = [](const ContextPtr&, const directNetwork&, const FreeNode&) -> Result<int64_t> { return int64_t{9}; };
  f.m->scan(Context::background(), net("net-a"), {node("a", R"({"p":1})")});
  f.m->scan(Context::background(), net("net-a"), {});
  std::lock_guard l(f.m->mu);
  EXPECT_TRUE(f.m->cache.Samples.empty());
  auto text = readFile(f.dir.path("free-latency.json"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"method":"proxy-head-204-v2","network":"net-a","samples":{},"url":")" + config::probeURL() + "\"}");
}

TEST(LatencyMonitor, DamagedCacheFiles) {
  const std::string url = config::probeURL();
  const std::string a = *freeProbeKey(node("a", R"({"p":1})"));
  struct {
    const char* what;
    std::string text;
    size_t want;
  } cases[] = {
      {"not JSON", "{\"method\": ", 0},
      {"binary", std::string("\x00\xff\x01", 3), 0},
      {"other method", R"({"method":"old","url":")" + url + R"(","network":"net-a","samples":{")" + a +
                           R"(":{"endpoint":"x","milliseconds":5,"at":1700000000000}}})",
       0},
      {"samples not an object", R"({"method":"proxy-head-204-v2","url":")" + url + R"(","network":"net-a","samples":[1]})", 0},
      {"one sample damaged", R"({"method":"proxy-head-204-v2","url":")" + url + R"(","network":"net-a","samples":{")" + a +
                                 R"(":{"endpoint":"x","milliseconds":5,"at":1700000000000},"zz":{"milliseconds":"slow"}}})",
       1},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(writeFileAtomic(f.dir.path("free-latency.json"), c.text));
    f.reopen();
    f.now = 1'700'000'001'000;
    EXPECT_EQ(f.m->status({node("a", R"({"p":1})")}).Milliseconds.size(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velmo
