#include "request_log.h"

namespace devbackend {

namespace {
constexpr size_t kMaxEntries = 10000;
}

void RequestLog::add(velmo::OrderedJson entry) {
  std::lock_guard<std::mutex> g(mu_);
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

velmo::OrderedJson RequestLog::all() const {
  std::lock_guard<std::mutex> g(mu_);
  velmo::OrderedJson out = velmo::OrderedJson::array();
  for (const auto& e : entries_) out.push_back(e);
  return out;
}

void RequestLog::clear() {
  std::lock_guard<std::mutex> g(mu_);
  entries_.clear();
}

}  // namespace devbackend
