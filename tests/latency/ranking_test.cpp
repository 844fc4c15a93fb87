// Endpoint keys and the node client's candidate order.
#include <gtest/gtest.h>

#include "latency/latency_monitor.h"

namespace velmo {
namespace {

FreeNode node(const char* id, const char* region, const char* out = R"({"type":"socks","port":1})",
              std::optional<bool> enabled = std::nullopt) {
  FreeNode n;
  n.ID = id;
  n.Region = region;
  n.Out = out;
  n.Enabled = enabled;
  return n;
}

std::vector<std::string> ids(const std::vector<FreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

TEST(FreeProbeKey, CanonicalOut) {
  EXPECT_EQ(*canonicalOut(R"({"b": 1.0, "a": [1, 2.5, "x<y&z>"], "c": {"z": null, "y": true}})"),
            R"({"a":[1,2.5,"x\u003cy\u0026z\u003e"],"b":1,"c":{"y":true,"z":null}})");
  EXPECT_EQ(*canonicalOut(R"({"n": 1e3, "m": -0.5, "big": 12345678901234567890})"),
            R"({"big":12345678901234567000,"m":-0.5,"n":1000})");
  EXPECT_EQ(*canonicalOut(R"({"a": 0.000001, "b": 1e-7, "c": 1e21, "d": 123.456, "e": -0.0})"),
            R"({"a":0.000001,"b":1e-7,"c":1e+21,"d":123.456,"e":0})");
  for (const char* bad : {"null", "[1]", "3", "\"x\"", "", "{broken"}) EXPECT_FALSE(canonicalOut(bad)) << bad;
}

TEST(FreeProbeKey, SameOutSameKey) {
  auto a = freeProbeKey(node("a", "US", R"({"type":"socks","server":"192.0.2.9","port":1})"));
  auto b = freeProbeKey(node("b", "JP", R"({"port": 1.0, "server": "192.0.2.9", "type": "socks"})"));
  auto c = freeProbeKey(node("c", "JP", R"({"port": 2, "server": "192.0.2.9", "type": "socks"})"));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(a->size(), 64u);
  auto none = freeProbeKey(node("d", "US", "null"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "invalid node");
}

TEST(RankFreeNodes, Table) {
  const std::vector<FreeNode> catalogue = {node("us1", "US"), node("us2", "us"), node("jp1", "JP"),
                                           node("off", "US", "{}", false), node("us3", "US", "{}", true)};
  struct Case {
    const char* what;
    std::string region, pinned;
    std::map<std::string, int64_t> ms;
    std::vector<std::string> want;
  } cases[] = {
      {"region in lower case", "us", "", {{"us1", 90}, {"us2", 40}, {"jp1", 10}}, {"us2", "us1"}},
      {"any region", " any ", "", {{"us1", 90}, {"us2", 40}, {"jp1", 10}}, {"jp1", "us2", "us1"}},
      {"empty region", "", "", {{"us1", 90}, {"jp1", 10}}, {"jp1", "us1"}},
      {"ties keep catalogue order", "", "", {{"us2", 120}, {"us1", 120}, {"us3", 120}}, {"us1", "us2", "us3"}},
      {"pinned first even at -1; other -1 left out", "US", "us2", {{"us1", 90}, {"us2", -1}, {"us3", -1}}, {"us2", "us1"}},
      {"pinned of another region left out", "JP", "us1", {{"us1", 5}, {"jp1", 50}}, {"jp1"}},
      {"disabled never, even pinned", "", "off", {{"off", 1}, {"us1", 2}}, {"us1"}},
      {"no figures", "US", "", {}, {}},
      {"zero is no figure", "", "", {{"us1", 0}, {"jp1", 3}}, {"jp1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(rankFreeNodes(catalogue, c.region, c.pinned, c.ms)), c.want) << c.what;
}

}  // namespace
}  // namespace velmo
