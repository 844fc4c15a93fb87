#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "build_settings.h"
#include "common/files.h"
#include "env_guard.h"
#include "startup/single_instance.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.root().empty());
    ASSERT_EQ(::chmod(tmp.root().c_str(), 0700), 0);
    env.set("XDG_RUNTIME_DIR", tmp.root());
  }
  TempDir tmp;
  EnvGuard env;
};

TEST_F(SingleInstanceTest, SecondClaimHandsOverArgumentsAndFolder) {
  EXPECT_FALSE(mainInstanceRunning());
  Result<InstanceClaim> first = claimSingleInstance({});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->primary);
  EXPECT_FALSE(first->handedOver);
  EXPECT_TRUE(mainInstanceRunning());
  EXPECT_TRUE(fileExists(tmp.path(std::string(build::kAppId) + ".lock")));
  EXPECT_TRUE(fileExists(tmp.path(std::string(build::kAppId) + ".sock")));

  std::promise<Handover> got;
  first->primary->listen([&](const Handover& h) { got.set_value(h); });

  // A claim on another open of the lock file conflicts just like another process would.
  Result<InstanceClaim> second = claimSingleInstance({"--autostart", "数据 x"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handedOver);
  EXPECT_FALSE(second->primary);

  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  Handover h = fut.get();
  EXPECT_EQ(h.args, (std::vector<std::string>{"--autostart", "数据 x"}));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(h.workingDir, cwd);

  first->primary.reset();
  EXPECT_FALSE(mainInstanceRunning());
  EXPECT_FALSE(fileExists(tmp.path(std::string(build::kAppId) + ".sock")));
}

TEST_F(SingleInstanceTest, LaunchBeforeListeningWaitsForTheListener) {
  Result<InstanceClaim> first = claimSingleInstance({});
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = std::async(std::launch::async, [] { return claimSingleInstance({"late"}); });
  // The hand-over queues on the socket until the main instance starts answering.
  std::this_thread::sleep_for(300ms);
  std::promise<std::vector<std::string>> got;
  first->primary->listen([&](const Handover& h) { got.set_value(h.args); });
  Result<InstanceClaim> r = second.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->handedOver);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::vector<std::string>{"late"});
}

TEST_F(SingleInstanceTest, ManyLaunchesEachHandOver) {
  Result<InstanceClaim> first = claimSingleInstance({});
  ASSERT_TRUE(first.ok()) << first.error();
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  first->primary->listen([&](const Handover&) {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  });
  std::vector<std::future<Result<InstanceClaim>>> launches;
  for (int i = 0; i < 5; ++i) {
    launches.push_back(std::async(std::launch::async, [] { return claimSingleInstance({"x"}); }));
  }
  for (auto& l : launches) {
    Result<InstanceClaim> r = l.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->handedOver);
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return count == 5; }));
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceIsReplaced) {
  // A dead instance leaves its socket file behind but no lock holder.
  ASSERT_TRUE(writeFileInPlace(tmp.path(std::string(build::kAppId) + ".sock"), "").ok());
  Result<InstanceClaim> claim = claimSingleInstance({});
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_TRUE(claim->primary);
}

TEST_F(SingleInstanceTest, LockFreedAfterTheMainInstanceEnds) {
  {
    Result<InstanceClaim> first = claimSingleInstance({});
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->primary);
  }
  Result<InstanceClaim> next = claimSingleInstance({});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->primary);
}

class InstanceDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", tmp.root());
    dir = tmp.path(std::string(build::kAppId) + "-" + std::to_string(::geteuid()));
  }
  TempDir tmp;
  EnvGuard env;
  std::string dir;
};

TEST_F(InstanceDirTest, RuntimeDirWhenSet) {
  env.set("XDG_RUNTIME_DIR", tmp.path("run"));
  Result<std::string> d = instanceDir();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, tmp.path("run"));
}

TEST_F(InstanceDirTest, PrivateFolderUnderTempWhenUnset) {
  EXPECT_FALSE(instanceDir(false).ok());
  Result<std::string> d = instanceDir();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, dir);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock works there too.
  Result<InstanceClaim> claim = claimSingleInstance({});
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_TRUE(mainInstanceRunning());
}

TEST_F(InstanceDirTest, RefusesAFolderOpenToOthers) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  Result<std::string> d = instanceDir();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("open to other users"), std::string::npos) << d.error();
  EXPECT_FALSE(claimSingleInstance({}).ok());
  EXPECT_FALSE(mainInstanceRunning());
}

TEST_F(InstanceDirTest, RefusesASymlink) {
  ASSERT_EQ(::mkdir(tmp.path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.path("elsewhere").c_str(), dir.c_str()), 0);
  Result<std::string> d = instanceDir();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("not a directory"), std::string::npos) << d.error();
}

TEST_F(InstanceDirTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
  Result<std::string> d = instanceDir();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("owned by another user"), std::string::npos) << d.error();
}

}  // namespace
}  // namespace velmo
