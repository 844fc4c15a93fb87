#include "line_reader.h"

namespace velmo::node {

void LineReader::feed(std::string_view data, const std::function<void(std::string_view)>& onLine) {
  while (!data.empty()) {
    std::size_t nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    if (!discarding_) {
      if (pending_.size() + part.size() > maxLine_) {
        discarding_ = true;
        pending_.clear();
      } else {
        pending_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    data.remove_prefix(nl + 1);
    if (!discarding_) {
      std::string_view line = pending_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine(line);
    }
    pending_.clear();
    discarding_ = false;
  }
}

void LineReader::finish(const std::function<void(std::string_view)>& onLine) {
  if (!discarding_ && !pending_.empty()) onLine(pending_);
  pending_.clear();
  discarding_ = false;
}

}  // namespace velmo::node
