// "velmo --cleanup" as the logon entry and an uninstaller run it: the built program in a
// process of its own, against the same GSettings keyfile, data folder and autostart folder.
#include "child_process.h"
#include "common/files.h"
#include "startup/single_instance.h"
#include "sysint/autostart.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

GnomeState userSetting() {
  GnomeState s;
  s.mode = "manual";
  s.autoconfigUrl = "http://wpad.corp/proxy.pac";
  s.ignoreHosts = {"*.corp", "<local>"};
  s.http = {"proxy.corp", 3128};
  s.https = {"proxy.corp", 3128};
  s.socks = {"", 1080};
  s.useSameProxy = false;
  return s;
}

class CleanupTest : public SysproxyTest {
 protected:
  void SetUp() override {
    SysproxyTest::SetUp();
    ::setenv("XDG_RUNTIME_DIR", runtime_.root().c_str(), 1);
    writeGnome(userSetting());
    ASSERT_TRUE(enableSystemProxy(18080, 11080).ok());
    ASSERT_TRUE(fileExists(runOnceEntry()));
    ASSERT_TRUE(hasProxyBackup());
  }

  ChildResult velmo(std::vector<std::string> args) {
    args.insert(args.begin(), builtProgram("velmo"));
    return runChild(args, {{"LOCALAPPDATA", data_.root()},
                           {"XDG_CONFIG_HOME", configHome()},
                           {"XDG_RUNTIME_DIR", runtime_.root()},
                           {"GSETTINGS_BACKEND", "keyfile"}});
  }

  bool proxyIsOurs() { return readGnomeFromFile().http == GnomeEndpoint{"127.0.0.1", 18080}; }
  std::string autostartEntry() { return configHome() + "/autostart/velmo.desktop"; }

  TempDir runtime_;
};

TEST_F(CleanupTest, RestoresAndRemovesBackupAndEntry) {
  ChildResult r = velmo({"--cleanup"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readGnomeFromFile(), userSetting());
  EXPECT_FALSE(hasProxyBackup());
  EXPECT_FALSE(fileExists(runOnceEntry()));
}

TEST_F(CleanupTest, LeavesEverythingToARunningMainInstance) {
  ASSERT_TRUE(setAutoStart(true).ok());
  Result<InstanceClaim> claim = claimSingleInstance({});
  ASSERT_TRUE(claim.ok()) << claim.error();
  ASSERT_TRUE(claim->primary);
  ASSERT_TRUE(mainInstanceRunning());

  ChildResult r = velmo({"--cleanup", "--autostart"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(proxyIsOurs());
  EXPECT_TRUE(hasProxyBackup());
  EXPECT_TRUE(fileExists(runOnceEntry()));
  EXPECT_TRUE(fileExists(autostartEntry()));

  // With --uninstall only the autostart entry goes.
  r = velmo({"--uninstall", "--cleanup"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(fileExists(autostartEntry()));
  EXPECT_TRUE(proxyIsOurs());
  EXPECT_TRUE(hasProxyBackup());
  EXPECT_TRUE(fileExists(runOnceEntry()));
}

TEST_F(CleanupTest, UninstallAlsoRemovesAutostart) {
  ASSERT_TRUE(setAutoStart(true).ok());
  ASSERT_TRUE(fileExists(autostartEntry()));
  ChildResult r = velmo({"--cleanup", "--uninstall"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(fileExists(autostartEntry()));
  EXPECT_EQ(readGnomeFromFile(), userSetting());
  EXPECT_FALSE(hasProxyBackup());
  EXPECT_FALSE(fileExists(runOnceEntry()));
}

}  // namespace
}  // namespace velmo::test
