// Where outgoing sockets go out: by default wherever routing says; for the prober, one named
// interface with its own source addresses and DNS servers.
#pragma once

#include <string>
#include <vector>

namespace velmo::node {

struct NetworkBinding {
  std::string device;   // interface name; empty: unbound
  std::string source4;  // source addresses; empty: the kernel's choice
  std::string source6;
  std::vector<std::string> dns;  // DNS servers for c-ares, "addr" or "addr:port" / "[v6]:port"
  bool useAres = false;          // resolve with c-ares through this binding instead of the system
};

}  // namespace velmo::node
