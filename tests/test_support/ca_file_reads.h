// Whether requests parse the system's CA file again, seen from outside the code under test: the
// bytes this process has read (/proc/self/io's rchar, files and sockets alike) against the size
// of libcurl's own CA file. Requests to a loopback server read a few KiB each; one that parses
// the file reads all of it (about 215 KiB on Debian).
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/curl_api.h"
#include "common/trust_store.h"

namespace velmo::testing {

inline long long bytesReadByProcess() {
  std::ifstream f("/proc/self/io");
  std::string key;
  long long value = 0;
  while (f >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// The size of the CA file libcurl names; 0 when it names none or it cannot be read.
inline long long libcurlCAFileSize() {
  const auto& api = curlApi();
  if (!api) return 0;
  auto names = libcurlCANames(**api);
  struct stat st {};
  if (!names || names->first.empty() || ::stat(names->first.c_str(), &st) != 0) return 0;
  return st.st_size;
}

}  // namespace velmo::testing
