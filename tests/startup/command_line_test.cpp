#include <gtest/gtest.h>

#include "startup/startup.h"

namespace velmo {
namespace {

struct Case {
  std::vector<std::string> args;
  bool cleanup, uninstall, autostart;
  std::optional<int> serve;
  bool serveError;
};

TEST(CommandLine, Table) {
  const Case cases[] = {
      {{}, false, false, false, std::nullopt, false},
      {{"--cleanup"}, true, false, false, std::nullopt, false},
      {{"--cleanup", "--uninstall"}, true, true, false, std::nullopt, false},
      {{"--uninstall", "x", "--cleanup"}, true, true, false, std::nullopt, false},
      {{"--autostart", "--cleanup"}, true, false, true, std::nullopt, false},
      {{"some", "--cleanup", "other"}, true, false, false, std::nullopt, false},
      // --uninstall alone is noted but only matters with --cleanup.
      {{"--uninstall"}, false, true, false, std::nullopt, false},
      {{"--autostart"}, false, false, true, std::nullopt, false},
      {{"--Cleanup"}, false, false, false, std::nullopt, false},
      {{"--CLEANUP", "--Uninstall"}, false, false, false, std::nullopt, false},
      {{"-cleanup", "cleanup", "--cleanup=1", "--cleanup "}, false, false, false, std::nullopt, false},
      {{"--AutoStart"}, false, false, false, std::nullopt, false},
      {{"--serve"}, false, false, false, 0, false},
      {{"--serve=8123"}, false, false, false, 8123, false},
      {{"--serve=65535", "--autostart"}, false, false, true, 65535, false},
      {{"--serve="}, false, false, false, std::nullopt, true},
      {{"--serve=0"}, false, false, false, std::nullopt, true},
      {{"--serve=70000"}, false, false, false, std::nullopt, true},
      {{"--serve=12ab"}, false, false, false, std::nullopt, true},
      {{"--Serve"}, false, false, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.cleanup, c.cleanup);
    EXPECT_EQ(cl.uninstall, c.uninstall);
    EXPECT_EQ(cl.autostart, c.autostart);
    EXPECT_EQ(cl.serve, c.serve);
    EXPECT_EQ(!cl.serveError.empty(), c.serveError);
  }
}

}  // namespace
}  // namespace velmo
