// This process's resident memory, as the kernel counts it.
#pragma once

#include <fstream>
#include <string>

namespace velmo {

// VmRSS in KiB; -1 when it cannot be read.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace velmo
