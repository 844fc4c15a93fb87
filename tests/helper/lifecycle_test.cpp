// How velmo-node starts and ends: bad configurations, taken ports, a parent that dies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

namespace velmo::test {
namespace {

TEST(Lifecycle, BadConfigurationsEndWithAnErrorNotice) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    const char* needle;
  } cases[] = {
      {"missing", "", "cannot read configuration"},
      {"malformed", "{\"LocalHttpProxyPort\": 1,", "not a JSON object"},
      {"hysteria2", R"({"mode":"hysteria2","http_port":0,"socks_port":0,"servers":[{"name":"a","uri":"hysteria2://x@h:1"}]})",
       "hysteria2"},
      {"anytls", R"({"client_version":"98","http_port":0,"node":"","region":"","servers":[{"name":"a","uri":"anytls://x@h:1"}],"socks_port":0})",
       "anytls"},
      {"no nodes", R"({"mode":"free","http_port":0,"socks_port":0,"free_nodes":[]})", "free_nodes"},
      {"only unsupported", R"({"mode":"free","http_port":0,"socks_port":0,"free_nodes":[{"id":"x","out":{"type":"vless","server":"h","server_port":1}}]})",
       "vless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path(std::string(c.name) + ".json");
    if (!c.content.empty()) std::ofstream(path) << c.content;
    NodeProcess node;
    ASSERT_TRUE(node.start({"-config", path}, {}));
    auto exit = node.process().wait(15s);
    ASSERT_TRUE(exit);
    EXPECT_NE(*exit, 0);
    auto err = node.waitNotice("Error", 5s);
    ASSERT_TRUE(err) << node.stderrText();
    EXPECT_NE(err->value("message", "").find(c.needle), std::string::npos) << err->dump();
    EXPECT_TRUE(node.notices("ListeningHttpProxyPort").empty());
  }
}

TEST(Lifecycle, CommandLineErrorsEndWithAnErrorNotice) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-config"}, {"-bogus", "1"}}) {
    NodeProcess node;
    ASSERT_TRUE(node.start(args, {}));
    auto exit = node.process().wait(15s);
    ASSERT_TRUE(exit);
    EXPECT_NE(*exit, 0);
    EXPECT_TRUE(node.waitNotice("Error", 5s));
  }
}

TEST(Lifecycle, TakenPortsAreReported) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  TempDir dir;
  struct Case {
    const char* key;
    const char* notice;
  } cases[] = {{"LocalHttpProxyPort", "HttpProxyPortInUse"}, {"LocalSocksProxyPort", "SocksProxyPortInUse"}};
  for (const auto& c : cases) {
    Json cfg = psiphonConfig();
    cfg[c.key] = taken;
    NodeProcess node;
    ASSERT_TRUE(node.start({"-config", writeConfig(dir, cfg)}, {{"VELMO_CHECK_URL", "http://127.0.0.1:9/generate_204"}}));
    EXPECT_TRUE(node.waitNotice(c.notice, 15s)) << node.stderrText();
    auto exit = node.process().wait(15s);
    ASSERT_TRUE(exit);
    EXPECT_NE(*exit, 0);
  }
  ::close(fd);
}

TEST(Lifecycle, EndsWhenItsParentDies) {
  TempDir dir;
  std::string cfg = writeConfig(dir, psiphonConfig());
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    pid_t helper = ::fork();
    if (helper == 0) {
      std::string bin = nodeBinary();
      ::execl(bin.c_str(), bin.c_str(), "-config", cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::write(pids[1], &helper, sizeof helper);
    ::usleep(500 * 1000);
    ::_exit(0);
  }
  pid_t helper = 0;
  ASSERT_EQ(::read(pids[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  int st = 0;
  ::waitpid(middle, &st, 0);
  auto gone = [helper] {
    if (::kill(helper, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z" || state == "X";
  };
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = gone();
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
  if (!ended) ::kill(helper, SIGKILL);
  ::close(pids[0]);
  ::close(pids[1]);
}

}  // namespace
}  // namespace velmo::test
