// Bytes carried for clients since the last "BytesTransferred" notice.
#pragma once

#include <cstdint>
#include <utility>

#include "asio_setup.h"

namespace velmo::node {

// One direction's count. The first bytes after a notice cancel the reporter's wait on the bell,
// so the reporter needs no timer while nothing moves, even with connections open.
class TrafficCount {
 public:
  TrafficCount& operator+=(std::uint64_t n) {
    if (value_ == 0 && n != 0 && bell_ != nullptr) bell_->cancel();
    value_ += n;
    return *this;
  }
  std::uint64_t value() const { return value_; }
  std::uint64_t take() { return std::exchange(value_, 0); }
  void ringOnFirstBytes(asio::steady_timer* bell) { bell_ = bell; }

 private:
  std::uint64_t value_ = 0;
  asio::steady_timer* bell_ = nullptr;
};

struct Traffic {
  TrafficCount sent;      // from local clients out through the egress
  TrafficCount received;  // back to local clients
};

}  // namespace velmo::node
