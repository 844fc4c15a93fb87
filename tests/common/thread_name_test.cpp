/*
 * Checks that a thread which names itself shows that name in its comm entry under /proc, cut to 15
 * characters.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/thread_name.h"

namespace velmo {
namespace {

// What per-thread views read: the thread's own comm entry.
std::string nameSeenAs(const char* name) {
  std::string seen;
  // The comm entry goes away with its thread, so the thread reads it itself; the join makes seen
  // complete before it is returned.
  std::thread([&] {
    nameThisThread(name);
    std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::getline(in, seen);
  }).join();
  return seen;
}

TEST(ThreadName, ShowsInTheThreadsCommCutToTheKernelsLimit) {
  const struct {
    const char* name;
    const char* seen;
  } cases[] = {
      {"window-watch", "window-watch"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameSeenAs(c.name), c.seen) << c.name;
}

}  // namespace
}  // namespace velmo
