#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "common/embedded.h"

namespace velmo::embedded {

void releasePages(std::string_view bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Only pages wholly inside: their neighbours may hold anything.
  const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
  const std::uintptr_t end = (first + bytes.size()) & ~(page - 1);
  if (bytes.empty() || end <= begin) return;
  // Reclaimed, never discarded: heap pages keep their content (and stay put without swap).
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
}

}  // namespace velmo::embedded
