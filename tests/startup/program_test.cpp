// The built velmo program, started as users and the autostart entry start it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "build_settings.h"
#include "child_process.h"
#include "common/files.h"
#include "env_guard.h"
#include "startup/single_instance.h"
#include "test_support/tcp_listeners.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(VELMO_BUILD_DIR) + "/velmo";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.root().empty());
    for (const char* d : {"data", "home", "config", "cache", "run", "xdgdata"}) {
      ASSERT_TRUE(makeDirs(tmp.path(d), 0700).ok());
    }
    env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LOCALAPPDATA", tmp.path("data")},
        {"HOME", tmp.path("home")},
        {"XDG_CONFIG_HOME", tmp.path("config")},
        {"XDG_CACHE_HOME", tmp.path("cache")},
        {"XDG_DATA_HOME", tmp.path("xdgdata")},
        {"XDG_RUNTIME_DIR", tmp.path("run")},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"LANG", "C.UTF-8"},
    };
    for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
  }

  std::string log(const std::string& name) const { return tmp.path(name + ".log"); }

  TempDir tmp;
  std::map<std::string, std::string> env;
};

// "YYYY/MM/DD HH:MM:SS " then the text, on a line of its own.
bool hasLogLine(const std::string& output, const std::string& text) {
  std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + text);
  return std::regex_search(output, line);
}

TEST_F(ProgramTest, EmptyDataBaseEndsWithTheDataFolderMessage) {
  env["LOCALAPPDATA"] = "";
  env["XDG_DATA_HOME"] = "";
  env["HOME"] = "";
  ChildProcess p(kProgram, {}, env, log("velmo"));
  EXPECT_EQ(p.wait(60s), 1);
  EXPECT_TRUE(hasLogLine(p.output(), "无法创建数据目录：")) << p.output();
}

TEST_F(ProgramTest, UnusableDataBaseEndsWithTheReason) {
  ASSERT_TRUE(writeFileInPlace(tmp.path("plain-file"), "x").ok());
  env["LOCALAPPDATA"] = "";
  env["XDG_DATA_HOME"] = tmp.path("plain-file") + "/data";
  env["HOME"] = tmp.path("plain-file");
  ChildProcess p(kProgram, {"--autostart"}, env, log("velmo"));
  EXPECT_EQ(p.wait(60s), 1);
  std::string out = p.output();
  EXPECT_TRUE(hasLogLine(out, "无法创建数据目录：")) << out;
  EXPECT_NE(out.find("Not a directory"), std::string::npos) << out;
  EXPECT_FALSE(fileExists(tmp.path("run/" + std::string(build::kAppId) + ".lock")));
}

TEST_F(ProgramTest, LoaderMapsNeitherLibcurlNorWhatOnlyItPullsIn) {
  // The loader lists every library it would map before main, and runs nothing.
  env["LD_TRACE_LOADED_OBJECTS"] = "1";
  ChildProcess p(kProgram, {"--version"}, env, log("loaded"));
  EXPECT_EQ(p.wait(60s), 0) << p.output();
  const std::string out = p.output();
  ASSERT_NE(out.find("libwebkit2gtk-4.1.so"), std::string::npos) << out;
  for (const char* lib : {"libcurl.so", "librtmp.so", "libssh2.so", "libldap", "libgnutls.so"}) {
    EXPECT_EQ(out.find(lib), std::string::npos) << lib << " is mapped at start:\n" << out;
  }
}

TEST_F(ProgramTest, CleanupTouchesNothingElseAndExitsZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--cleanup"}, {"--autostart", "--cleanup", "extra"}}) {
    ChildProcess p(kProgram, args, env, log("cleanup"));
    EXPECT_EQ(p.wait(60s), 0) << p.output();
    EXPECT_FALSE(fileExists(tmp.path("data/Velmo/settings.json")));
    EXPECT_FALSE(fileExists(tmp.path("data/Velmo/bin")));
    EXPECT_FALSE(fileExists(tmp.path("run/" + std::string(build::kAppId) + ".lock")));
  }
}

TEST_F(ProgramTest, CleanupWithUninstallRemovesAutostart) {
  const std::string entry = tmp.path("config/autostart/velmo.desktop");
  ASSERT_TRUE(makeDirs(tmp.path("config/autostart")).ok());
  ASSERT_TRUE(writeFileInPlace(entry, "[Desktop Entry]\nType=Application\nName=Velmo\n"
                                      "Exec=\"" + kProgram + "\" --autostart\n").ok());
  {
    ChildProcess p(kProgram, {"--cleanup"}, env, log("cleanup"));
    EXPECT_EQ(p.wait(60s), 0) << p.output();
    EXPECT_TRUE(fileExists(entry));
  }
  {
    ChildProcess p(kProgram, {"--uninstall", "--cleanup"}, env, log("uninstall"));
    EXPECT_EQ(p.wait(60s), 0) << p.output();
    EXPECT_FALSE(fileExists(entry));
  }
}

TEST_F(ProgramTest, TerminationNeverWaitsOnASilentBackend) {
  // A backend that accepts the start-up check-in and never answers it.
  int port = 0;
  int listener = testing::listenOnLoopback(16, port);
  ASSERT_GE(listener, 0);
  env["VELMO_API_BASE"] = "https://127.0.0.1:" + std::to_string(port);

  ChildProcess p(kProgram, {"--serve"}, env, log("serve"));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (p.output().find("velmo: serving") == std::string::npos && !p.wait(50ms) &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_NE(p.output().find("velmo: serving"), std::string::npos) << p.output();
  // The check-in is in flight once the backend has its connection.
  pollfd pfd{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "no check-in arrived";
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  // curl alone would hold it for 40 s; the generous bound still tells the two apart.
  EXPECT_EQ(p.wait(15s), 0) << p.output();
  ::close(listener);
}

TEST_F(ProgramTest, SecondLaunchHandsOverAndLeaves) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display";
  env["DISPLAY"] = display;
  ChildProcess first(kProgram, {"--autostart"}, env, log("first"));
  // The test asks through the same lock the program holds.
  EnvGuard guard;
  guard.set("XDG_RUNTIME_DIR", tmp.path("run"));
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!mainInstanceRunning() && first.running() && std::chrono::steady_clock::now() < deadline) {
    first.wait(100ms);
  }
  ASSERT_TRUE(mainInstanceRunning()) << first.output();

  ChildProcess second(kProgram, {"--some-arg"}, env, log("second"));
  EXPECT_EQ(second.wait(60s), 0) << second.output();
  // It ended before any window or App: nothing of the program's start-up ran.
  EXPECT_EQ(second.output().find("Gtk"), std::string::npos) << second.output();

  deadline = std::chrono::steady_clock::now() + 60s;
  while (!hasLogLine(first.output(), "another launch handed over") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(hasLogLine(first.output(), "another launch handed over")) << first.output();
  EXPECT_TRUE(first.running()) << first.output();
  first.terminate();
  EXPECT_FALSE(mainInstanceRunning());
}

}  // namespace
}  // namespace velmo
