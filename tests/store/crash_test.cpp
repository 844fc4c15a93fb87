#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/files.h"
#include "common/json.h"
#include "store/store.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

// Starts the update loop on `path` and returns once it has saved at least once.
pid_t startUpdateLoop(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::string exe = std::string(VELMO_BUILD_DIR) + "/tests/store_update_loop";
    ::execl(exe.c_str(), exe.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[16];
  ssize_t n = ::read(fds[0], buf, sizeof buf);  // "running\n", or EOF if it failed to start
  ::close(fds[0]);
  if (n <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(StoreCrash, KilledWriterNeverLeavesAMissingOrBrokenFile) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause(0, 30);
  for (int round = 0; round < 8; ++round) {
    pid_t pid = startUpdateLoop(path);
    ASSERT_GT(pid, 0) << "store_update_loop did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

    auto text = readFile(path);
    ASSERT_TRUE(text.ok()) << "round " << round << ": " << text.error();
    auto file = parseOrderedJson(*text);
    ASSERT_TRUE(file && file->is_object()) << "round " << round;
    EXPECT_TRUE((*file)["device_id"].is_string());
    // The next start reads the survivor, secrets included.
    Settings s = Store::loadStore(path)->Get();
    EXPECT_EQ(s.Token.rfind("token-", 0), 0u) << s.Token;
    EXPECT_FALSE(s.Regions.empty());
  }
}

}  // namespace
}  // namespace velmo
