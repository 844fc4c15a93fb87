/*
 * Releases the pages of byte ranges and checks that their content survives. For a mapped file the
 * resident size must also drop, and its digest must match before and after. Heap strings are
 * compared with a copy instead.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/embedded.h"
#include "common/files.h"
#include "common/hex.h"
#include "test_support/resident_memory.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

// The i / 4096 term makes neighbouring pages differ: byte 0 of page 0 is 0, byte 0 of page 1 is 1,
// so a page read back from its neighbour's place changes the digest.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// A read-only private file mapping stands in for the executable's image.
TEST(EmbeddedPages, ImagePagesLeaveTheResidentSetAndReadBackTheSame) {
  TempDir dir;
  constexpr std::size_t kSize = 32u << 20;
  const std::string bytes = pattern(kSize);
  const std::string path = dir.path("image");
  ASSERT_TRUE(writeFileAtomic(path, bytes).ok());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const std::string_view image(static_cast<const char*>(map), kSize);
  // Hashing touches the whole mapping, which makes its pages resident; without it there would be
  // little to release.
  const std::string digest = digestHex(image, 32);
  const long read = residentKiB();
  embedded::releasePages(image);
  const long released = residentKiB();
  EXPECT_GT(read - released, long(kSize / 1024 / 2)) << "read " << read << " KiB, after " << released;
  EXPECT_EQ(digestHex(image, 32), digest);
  EXPECT_EQ(digest, digestHex(bytes, 32));
  ::munmap(map, kSize);
}

// Owned bytes on the heap, odd edges and empty input keep their content.
TEST(EmbeddedPages, HeapBytesKeepTheirContent) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{3u << 20}}) {
    std::string heap = pattern(size);
    const std::string copy = heap;
    for (std::size_t skip : {std::size_t{0}, std::size_t{1}}) {
      // substr throws when it starts past the end, as a skip of 1 would for size 0.
      if (skip > heap.size()) continue;
      embedded::releasePages(std::string_view(heap).substr(skip));
      EXPECT_EQ(heap, copy) << size << " bytes from " << skip;
    }
  }
}

}  // namespace
}  // namespace velmo
