// Every request the API port and the route port received, kept in memory for the control
// interface (tests read it to see exactly what a client sent, or that it sent nothing).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace devbackend {

class RequestLog {
 public:
  void add(velmo::OrderedJson entry);
  velmo::OrderedJson all() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<velmo::OrderedJson> entries_;
};

}  // namespace devbackend
