#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/files.h"
#include "common/process.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(Process, ArgumentsReachTheProgramUnchangedAndPipesWork) {
  TempDir dir;
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"; pwd >&2; cat", "sh", "a b", "$(x);", "*"};
  o.workDir = dir.root();
  o.pipeStdin = o.pipeStdout = o.pipeStderr = true;
  auto p = startProcess(o);
  ASSERT_TRUE(p.ok()) << p.error();
  int in = (*p)->takeStdin();
  ASSERT_EQ(::write(in, "echoed", 6), 6);
  ::close(in);
  EXPECT_EQ(readAll((*p)->takeStdout()), "a b|$(x);|*|echoed");
  EXPECT_EQ(readAll((*p)->takeStderr()), dir.root() + "\n");
  int st = (*p)->wait();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ((*p)->wait(), st);
  EXPECT_EQ((*p)->takeStdout(), -1);
}

TEST(Process, StartFailureGivesTheSystemText) {
  SpawnOptions o;
  o.argv = {"/nonexistent/helper"};
  auto p = startProcess(o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), std::string("fork/exec /nonexistent/helper: ") + std::strerror(ENOENT));
  o.argv = {};
  EXPECT_FALSE(startProcess(o).ok());
}

TEST(Process, KillAndWaitFromSeveralThreads) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "600"};
  auto p = startProcess(o);
  ASSERT_TRUE(p.ok());
  std::shared_ptr<Process> proc = *p;
  EXPECT_FALSE(proc->waitFor(std::chrono::milliseconds(50)));
  int fromThread = -1;
  std::thread waiter([&] { fromThread = proc->wait(); });
  proc->kill();
  EXPECT_TRUE(proc->waitFor(std::chrono::seconds(10)));
  waiter.join();
  EXPECT_TRUE(WIFSIGNALED(fromThread));
  EXPECT_EQ(WTERMSIG(fromThread), SIGKILL);
  EXPECT_TRUE(proc->exited());
  proc->kill();  // reaped: does nothing
}

}  // namespace
}  // namespace velmo
