// Bytes carried for clients since the last "BytesTransferred" notice.
#pragma once

#include <cstdint>

namespace velmo::node {

struct Traffic {
  std::uint64_t sent = 0;      // from local clients out through the egress
  std::uint64_t received = 0;  // back to local clients
};

}  // namespace velmo::node
