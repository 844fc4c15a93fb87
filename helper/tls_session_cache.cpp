#include "tls_session_cache.h"

#include <algorithm>

namespace velmo::node {

std::shared_ptr<TlsSession> TlsSessionCache::slot(const std::string& server, std::uint16_t port,
                                                  const std::string& serverName, bool verify) {
  // A separator no host name or address contains.
  std::string key = server + '\n' + std::to_string(port) + '\n' + serverName + '\n' + (verify ? '1' : '0');
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.key == key; });
  if (it == slots_.end()) {
    if (slots_.size() >= kSlots) slots_.erase(slots_.begin());
    slots_.push_back(Slot{std::move(key), std::make_shared<TlsSession>()});
  } else if (it + 1 != slots_.end()) {
    std::rotate(it, it + 1, slots_.end());
  }
  return slots_.back().session;
}

}  // namespace velmo::node
