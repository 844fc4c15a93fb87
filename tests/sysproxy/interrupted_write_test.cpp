// A process killed right after its first write of the desktop's proxy settings, while pointing
// them at the tunnel or while putting the user's back: the next clean-up ("velmo --cleanup", as
// the logon entry runs it) must bring back the user's exact settings.
#include "child_process.h"
#include "common/files.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

class InterruptedWriteTest : public SysproxyTest {
 protected:
  std::map<std::string, std::optional<std::string>> env() {
    return {{"LOCALAPPDATA", data_.root()},
            {"XDG_CONFIG_HOME", configHome()},
            {"XDG_RUNTIME_DIR", runtime_.root()},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"GSETTINGS_BACKEND", "keyfile"}};
  }

  TempDir runtime_;
};

TEST_F(InterruptedWriteTest, CleanupRestoresTheUsersSettingsExactly) {
  struct Case {
    const char* name;
    bool enabledBefore;  // our setting is in place when the killed process starts
    std::vector<std::string> killed;
  };
  const Case cases[] = {
      {"killed while setting ours", false, {"enable", "18080", "11080"}},
      {"killed while restoring", true, {"restore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGnome();
    writeGnome(manualUser());
    if (c.enabledBefore) {
      ASSERT_TRUE(enableSystemProxy(18080, 11080).ok());
    }

    std::vector<std::string> argv{builtProgram("tests/sysproxy_probe")};
    argv.insert(argv.end(), c.killed.begin(), c.killed.end());
    auto crashing = env();
    crashing["LD_PRELOAD"] = builtProgram("tests/sysproxy_crash_after_rename.so");
    crashing["VELMO_CRASH_AFTER_RENAME_TO"] = "keyfile";
    ChildResult killed = runChild(argv, crashing);
    ASSERT_EQ(killed.exitCode, -1) << "not killed at its first write: " << killed.output;

    ChildResult cleanup = runChild({builtProgram("velmo"), "--cleanup"}, env());
    ASSERT_EQ(cleanup.exitCode, 0) << cleanup.output;
    EXPECT_EQ(readGnomeFromFile(), manualUser());
    EXPECT_FALSE(hasProxyBackup());
    EXPECT_FALSE(fileExists(runOnceEntry()));
  }
}

}  // namespace
}  // namespace velmo::test
