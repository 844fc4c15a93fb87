// "velmo --help" and "velmo --version": answered on standard output, exit 0, nothing created.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "build_settings.h"
#include "common/files.h"
#include "startup/startup.h"
#include "startup/usage.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

const std::string kProgram = std::string(VELMO_BUILD_DIR) + "/velmo";

TEST(Usage, FlagsAreExactMatchesAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
  };
  const Case cases[] = {
      {{"--help"}, true, false},
      {{"--version"}, false, true},
      {{"x", "--version", "--help"}, true, true},
      {{"-h", "-v", "--Help", "--VERSION", "--help=1", "help"}, false, false},
  };
  for (const Case& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.help, c.help) << c.args.front();
    EXPECT_EQ(cl.version, c.version) << c.args.front();
  }
}

TEST(Usage, HelpNamesEveryOption) {
  const std::string help = helpText();
  for (const char* option : {"--autostart", "--cleanup", "--uninstall", "--serve[=PORT]", "--help",
                             "--version", "velmo --cleanup --uninstall"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

// Runs the built program with a bare environment pointing every folder into `tmp`; returns its
// standard output (standard error is dropped) and exit status.
std::pair<std::string, int> runBare(const TempDir& tmp, const std::string& args) {
  const std::string command = "env -i PATH=/usr/bin:/bin HOME='" + tmp.path("home") +
                              "' LOCALAPPDATA='" + tmp.path("data") + "' XDG_RUNTIME_DIR='" +
                              tmp.path("run") + "' '" + kProgram + "' " + args + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(Usage, ProgramAnswersWithoutDataFolderLockOrDisplay) {
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp.path("run"), 0700).ok());
  const std::string version = std::string("velmo ") + build::kVersion + " (build " +
                              std::to_string(build::kBuild) + ")";
  struct Case {
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"--version", versionText()},
      {"--help", helpText()},
      {"--autostart --help", helpText()},
      {"--help --version", helpText()},
  };
  for (const Case& c : cases) {
    auto [out, status] = runBare(tmp, c.args);
    EXPECT_EQ(status, 0) << c.args;
    EXPECT_EQ(out, c.expected) << c.args;
  }
  EXPECT_EQ(versionText().rfind(version, 0), 0u) << versionText();
  EXPECT_FALSE(fileExists(tmp.path("data/Velmo")));
  EXPECT_FALSE(fileExists(tmp.path("home/.local")));
  EXPECT_FALSE(fileExists(tmp.path("run/" + std::string(build::kAppId) + ".lock")));
}

}  // namespace
}  // namespace velmo
