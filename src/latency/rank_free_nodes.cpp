/*
 * Filters the node list by enabled flag, region and latency figure, then sorts it into the order
 * in which nodes are to be tried. The pinned node leads and the others follow from fastest to
 * slowest.
 */
#include <algorithm>
#include <cctype>

#include "latency/latency_monitor.h"

namespace velmo {

namespace {
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string upperTrim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  std::string out = s.substr(b, e - b + 1);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::vector<FreeNode> rankFreeNodes(const std::vector<FreeNode>& nodes, const std::string& region,
                                    const std::string& pinned, const std::map<std::string, int64_t>& latency) {
  const std::string r = upperTrim(region);
  const bool anyRegion = r.empty() || r == "ANY";
  struct Entry {
    const FreeNode* node;
    bool pinned;
    int64_t ms;
  };
  std::vector<Entry> kept;
  for (const FreeNode& n : nodes) {
    // An unset flag counts as enabled.
    if (n.Enabled && !*n.Enabled) continue;
    if (!anyRegion && upper(n.Region) != r) continue;
    auto it = latency.find(n.ID);
    const int64_t ms = it == latency.end() ? 0 : it->second;
    const bool isPinned = !pinned.empty() && n.ID == pinned;
    // A node without a positive figure drops out unless pinned. The pinned node still has to pass
    // the enabled and region tests above.
    if (ms > 0 || isPinned) kept.push_back({&n, isPinned, ms});
  }
  // Figures 80, 40 and a pinned 200 come out as 200, 40, 80; equal figures keep their incoming
  // order.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.ms < b.ms;
  });
  std::vector<FreeNode> out;
  for (const Entry& e : kept) out.push_back(*e.node);
  return out;
}

}  // namespace velmo
