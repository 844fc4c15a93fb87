// The one-shot clean-up entry: where it lives and that launchers run the right command.
#include <glib.h>
#include <unistd.h>

#include <climits>

#include "common/files.h"
#include "sysproxy/desktop_entry.h"
#include "sysproxy/run_once.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

// What a launcher makes of an Exec value: the key-file unescaping, then the shell-like quoting.
std::vector<std::string> launcherArgv(const std::string& execValue) {
  std::string file = "[Desktop Entry]\nExec=" + execValue + "\n";
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(kf, file.data(), file.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

class RunOnceTest : public SysproxyTest {};

TEST_F(RunOnceTest, EntryRunsThisExecutableWithCleanupAndIsRemoved) {
  EXPECT_EQ(runOnceEntryPath(), runOnceEntry());
  setRunOnceCleanup(true);
  ASSERT_TRUE(fileExists(runOnceEntry()));
  std::string text = readText(runOnceEntry());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"" + selfExe() + "\" --cleanup\n"), std::string::npos);

  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, runOnceEntry().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(kf);
  ASSERT_NE(exec, nullptr);
  std::string execValue = exec;
  g_free(exec);
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(execValue.c_str(), nullptr, &argv, nullptr));
  ASSERT_EQ(g_strv_length(argv), 2u);
  EXPECT_EQ(std::string(argv[0]), selfExe());
  EXPECT_EQ(std::string(argv[1]), "--cleanup");
  g_strfreev(argv);

  setRunOnceCleanup(true);  // again: still one entry
  EXPECT_TRUE(fileExists(runOnceEntry()));
  setRunOnceCleanup(false);
  EXPECT_FALSE(fileExists(runOnceEntry()));
  setRunOnceCleanup(false);  // nothing to remove is no error
}

TEST(DesktopExecArg, AwkwardPathsReachTheLauncherUnchanged) {
  const std::string paths[] = {
      "/usr/bin/velmo",
      "/home/a b/My Apps/velmo",
      "/opt/\"quoted\"/velmo",
      "/opt/$HOME/`id`/velmo",
      "/opt/back\\slash/velmo",
      "/opt/tab\there/velmo",
      "/opt/new\nline/velmo",
      "/opt/'single'/velmo",
  };
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    std::vector<std::string> argv = launcherArgv(desktopExecArg(p) + " --cleanup");
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], p);
    EXPECT_EQ(argv[1], "--cleanup");
  }
  // Field codes: a literal percent sign is doubled.
  EXPECT_EQ(desktopExecArg("/opt/100%/velmo"), "\"/opt/100%%/velmo\"");
}

}  // namespace
}  // namespace velmo::test
