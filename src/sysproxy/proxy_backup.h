// proxy_backup.json: what the connections held before the proxy was first set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sysproxy/proxy_store.h"

namespace velmo {

struct proxyBackup {
  std::vector<connProxy> Conns;
};

// Two-space JSON with all five keys of every record.
std::string encodeProxyBackup(const proxyBackup& b);
// nullopt when the text is not a backup (bad JSON, wrong types, flags out of range).
std::optional<proxyBackup> decodeProxyBackup(const std::string& text);

// Written in place with mode 0600.
Status writeProxyBackup(const proxyBackup& b);
// nullopt when the file is missing, unreadable or not a backup.
std::optional<proxyBackup> readProxyBackup();
void deleteProxyBackup();

}  // namespace velmo
