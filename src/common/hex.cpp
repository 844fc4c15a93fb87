#include "common/hex.h"

#include <openssl/rand.h>

#include <vector>

namespace velmo {

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return {};
  return hexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmo
