// A ProxyStore held in memory, for failures that the real desktops cannot be made to show.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sysproxy/proxy_store.h"

namespace velmo::test {

class FakeProxyStore : public ProxyStore {
 public:
  std::vector<std::string> names;           // further connections
  std::map<std::string, connProxy> conns;   // by name; "" is the default connection
  std::set<std::string> failQuery, failSet;
  std::vector<std::string> writes;          // names, in order of setConnProxy calls that succeeded
  int notifications = 0;

  std::vector<std::string> connectionNames() override { return names; }

  Result<connProxy> queryConnProxy(const std::string& conn) override {
    if (failQuery.count(conn)) return makeError("query failed");
    auto it = conns.find(conn);
    if (it == conns.end()) return makeError("no such connection");
    return it->second;
  }

  Status setConnProxy(const std::string& conn, std::uint32_t flags, const std::string& server,
                      const std::string& bypass, const std::string& autoConf) override {
    if (failSet.count(conn)) return makeError("set failed");
    conns[conn] = connProxy{conn, flags, server, bypass, autoConf};
    writes.push_back(conn);
    return {};
  }

  void notifyProxyChanged() override { ++notifications; }
};

}  // namespace velmo::test
