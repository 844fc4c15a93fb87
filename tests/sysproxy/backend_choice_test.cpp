// Which desktop stands for which connection, seen from processes with other GLib surroundings.
#include <sstream>

#include "child_process.h"
#include "common/files.h"
#include "sysint/korean.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

class BackendChoiceTest : public SysproxyTest {
 protected:
  ChildResult probe(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env) {
    std::vector<std::string> argv{builtProgram("tests/sysproxy_probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    env["LOCALAPPDATA"] = data_.root();
    env["XDG_CONFIG_HOME"] = configHome();
    env["XDG_CURRENT_DESKTOP"] = std::nullopt;
    return runChild(argv, env);
  }
};

TEST_F(BackendChoiceTest, WithoutAnyDesktopSettingTheDefaultConnectionFails) {
  const std::map<std::string, std::optional<std::string>> unusable[] = {
      {{"GSETTINGS_BACKEND", "memory"}},                                       // nothing would be kept
      {{"XDG_DATA_DIRS", data_.path("none")}, {"GSETTINGS_SCHEMA_DIR", std::nullopt}},  // no schemas
      // dconf with no session bus: its writes would be dropped while reported done
      {{"GSETTINGS_BACKEND", "dconf"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + data_.path("no-bus")}},
  };
  for (const auto& env : unusable) {
    ChildResult names = probe({"names"}, env);
    EXPECT_EQ(names.exitCode, 0);
    EXPECT_EQ(names.output, "");
    ChildResult r = probe({"enable", "18080", "11080"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The reason lands in the user's dialog: Chinese, with its Korean entry.
    EXPECT_EQ(r.output, "error: 未找到 GNOME 或 KDE 桌面的代理设置\n");
    EXPECT_TRUE(koreanDictionary().contains("未找到 GNOME 或 KDE 桌面的代理设置"));
    // The backup and the one-shot entry stay for a later restore, as after any failed setting.
    EXPECT_TRUE(fileExists(backupPath()));
    EXPECT_TRUE(fileExists(runOnceEntry()));
    EXPECT_EQ(probe({"restore"}, env).exitCode, 0);
    EXPECT_FALSE(fileExists(backupPath()));
    EXPECT_FALSE(fileExists(runOnceEntry()));
  }
}

TEST_F(BackendChoiceTest, DconfOnASessionBusKeepsOurSettingAndTheRestore) {
  // Each run gets a bus of its own, so the dconf service it starts keeps its database under the
  // test's XDG_CONFIG_HOME and never touches the real user's settings.
  auto onBus = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--", builtProgram("tests/sysproxy_probe")});
    args.insert(args.begin(), "/usr/bin/dbus-run-session");
    std::map<std::string, std::optional<std::string>> env{{"GSETTINGS_BACKEND", "dconf"},
                                                          {"LOCALAPPDATA", data_.root()},
                                                          {"XDG_CONFIG_HOME", configHome()},
                                                          {"XDG_CURRENT_DESKTOP", std::nullopt}};
    ChildResult r = runChild(args, env);
    std::string kept;  // without the bus daemon's own complaints
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("dbus-daemon[", 0) != 0) kept += line + "\n";
    return kept;
  };
  const std::string before = onBus({"read", ""});
  ASSERT_EQ(before.rfind("1||", 0), 0u) << before;
  EXPECT_EQ(onBus({"enable", "18080", "11080"}), "ok\n");
  // A fresh process reads it back from dconf, not from the writer's memory.
  EXPECT_EQ(onBus({"read", ""}).rfind("3|http=127.0.0.1:18080;https=127.0.0.1:18080;socks=127.0.0.1:11080|", 0), 0u);
  EXPECT_EQ(onBus({"restore"}), "ok\n");
  EXPECT_EQ(onBus({"read", ""}), before);
}

TEST_F(BackendChoiceTest, KdeStandsForTheDefaultConnectionWithoutGnome) {
  const std::string user =
      "[Proxy Settings]\nProxyType=3\nNoProxyFor=*.lan\nhttpProxy=\nhttpsProxy=\nsocksProxy=\n";
  writeText(kioslavercPath(), user);
  std::map<std::string, std::optional<std::string>> env{{"GSETTINGS_BACKEND", "memory"}};
  EXPECT_EQ(probe({"names"}, env).output, "");
  EXPECT_EQ(probe({"read", ""}, env).output, "9||*.lan|\n");
  ChildResult r = probe({"enable", "18080", "11080"}, env);
  EXPECT_EQ(r.output, "ok\n");
  EXPECT_NE(readText(kioslavercPath()).find("ProxyType=1\n"), std::string::npos);
  EXPECT_EQ(probe({"restore"}, env).output, "ok\n");
  EXPECT_EQ(readText(kioslavercPath()), user);
}

TEST_F(BackendChoiceTest, KdeIsAFurtherConnectionBesideGnome) {
  writeText(kioslavercPath(), "");
  std::map<std::string, std::optional<std::string>> env{{"GSETTINGS_BACKEND", "keyfile"}};
  EXPECT_EQ(probe({"names"}, env).output, "kde\n");
  EXPECT_EQ(probe({"read", "kde"}, env).output, "1|||\n");
  EXPECT_EQ(probe({"read", "other"}, env).output, "error: no proxy settings for connection \"other\"\n");
}

}  // namespace
}  // namespace velmo::test
