#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <vector>

#include "modes/mode.h"
#include "store/settings.h"

namespace velmo {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

const std::vector<std::string>& defaultChain() {
  static const std::vector<std::string> chain{"psiphon", "route"};
  return chain;
}

// Fields of the auto order: separated by ',', the full-width comma and ' ' (tabs are not
// separators, so "free\troute" stays one field).
std::vector<std::string_view> splitAutoOrder(std::string_view text) {
  static constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";
  std::vector<std::string_view> fields;
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > start) fields.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    if (text[i] == ',' || text[i] == ' ') {
      flush(i);
      start = ++i;
    } else if (text.substr(i, kFullWidthComma.size()) == kFullWidthComma) {
      flush(i);
      i += kFullWidthComma.size();
      start = i;
    } else {
      ++i;
    }
  }
  flush(text.size());
  return fields;
}

}  // namespace

std::string normalizeTunnelMode(std::string_view mode) {
  std::string m(trim(mode));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (m == "auto" || m == "free" || m == "route" || m == "anytls" || m == "hysteria2") return m;
  return "psiphon";
}

bool modeUsesHelper(std::string_view mode) {
  std::string m = normalizeTunnelMode(mode);
  return m == "hysteria2" || m == "anytls" || m == "free";
}

std::string firstIPv4Address(const struct ifaddrs* list) {
  // getifaddrs groups entries by address family; walk interfaces in the order they first
  // appear, then each interface's addresses in order.
  std::vector<std::string> names;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    if (std::find(names.begin(), names.end(), a->ifa_name) == names.end()) {
      names.emplace_back(a->ifa_name);
    }
  }
  for (const std::string& name : names) {
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name || name != a->ifa_name || !a->ifa_addr) continue;
      if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      in_addr v4{};
      if (a->ifa_addr->sa_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
        std::memcpy(&v4, v6.s6_addr + 12, 4);
      } else {
        continue;
      }
      char buf[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &v4, buf, sizeof buf)) return buf;
    }
  }
  return "";
}

std::vector<std::string> Settings::autoChain() const {
  std::string_view order = trim(AutoOrder);
  if (order.empty()) return defaultChain();
  std::vector<std::string> chain;
  for (std::string_view field : splitAutoOrder(order)) {
    field = trim(field);
    if (field.empty()) continue;
    std::string m = normalizeTunnelMode(field);
    if (m == "auto") continue;
    if (std::find(chain.begin(), chain.end(), m) != chain.end()) continue;
    chain.push_back(std::move(m));
  }
  if (chain.empty()) return defaultChain();
  return chain;
}

std::string Settings::probeKey() const {
  std::string_view ip = trim(ClientIP);
  if (!ip.empty()) return std::string(ip);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string key = firstIPv4Address(list);
  freeifaddrs(list);
  return key;
}

std::string Settings::probedMode() const {
  std::string key = probeKey();
  if (key.empty()) return "";
  if (key != AutoProbeIP || AutoProbeMode.empty()) return "";
  for (const std::string& m : autoChain()) {
    if (m == AutoProbeMode) return m;
  }
  return "";
}

std::string Settings::resolveMode() const {
  if (FreeForce) return "free";
  std::string m = normalizeTunnelMode(TunnelMode);
  if (m != "auto") return m;
  if (AutoDirect && !AutoDirectMode.empty()) return normalizeTunnelMode(AutoDirectMode);
  if (std::string p = probedMode(); !p.empty()) return p;
  return autoChain().front();
}

}  // namespace velmo
