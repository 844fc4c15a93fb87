#include <filesystem>
#include <thread>

#include "tunnel_fixture.h"

namespace velmo::testing {
namespace {

constexpr const char* kUp = "pid\nlisten\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\n";

TEST_F(TunnelTest, ConnectReachesOnAndDisconnectEndsWithoutMessage) {
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  VPNSnapshot on = tunnel->Snapshot();
  EXPECT_GT(on.connectedAt, 0);
  EXPECT_GT(on.httpPort, 0);
  EXPECT_GT(on.socksPort, 0);
  EXPECT_NE(on.httpPort, on.socksPort);
  EXPECT_EQ(tunnel->ActiveHTTPPort(), on.httpPort);
  EXPECT_TRUE(on.proxyOn);  // system_proxy defaults to on
  {
    std::lock_guard lock(proxy->mu);
    ASSERT_EQ(proxy->enabled.size(), 1u);
    EXPECT_EQ(proxy->enabled[0], std::make_pair(on.httpPort, on.socksPort));
  }
  int pid = helperPid();
  const std::string config = joinPath(paths.root, "tunnel-config.json");
  EXPECT_TRUE(fileExists(config));

  tunnel->Disconnect();
  ASSERT_TRUE(waitState("off"));
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  // It holds the upstream password in clear: gone with the helper.
  EXPECT_FALSE(fileExists(config));
  EXPECT_TRUE(sawState("disconnecting"));
  EXPECT_TRUE(errorList().empty());
  EXPECT_EQ(tunnel->ActiveHTTPPort(), 0);
  EXPECT_FALSE(tunnel->Snapshot().proxyOn);
  std::lock_guard lock(proxy->mu);
  EXPECT_GE(proxy->restored, 1);

  // The helper was started with its configuration and the Psiphon arguments.
  auto argv = readFile(joinPath(paths.root, "fake-argv.1"));
  ASSERT_TRUE(argv.ok());
  EXPECT_NE(argv->find("\n-config\n" + joinPath(paths.root, "tunnel-config.json") + "\n"),
            std::string::npos);
  EXPECT_NE(argv->find("\n-dataRootDirectory\n" + paths.tunnel + "\n-serverList\n" +
                       joinPath(paths.tunnel, "embedded_server_entries") + "\n"),
            std::string::npos);
}

TEST_F(TunnelTest, ToggleTwiceQuicklyFromOffEndsOff) {
  script(std::string(kUp) + "hang\n");
  std::thread a([&] { tunnel->Toggle(); });
  // The second toggle must see "connecting": the first emits it before launching.
  ASSERT_TRUE(eventually([&] { return sawState("connecting"); }));
  std::thread b([&] { tunnel->Toggle(); });
  a.join();
  b.join();
  ASSERT_TRUE(waitState("off"));
  // Whatever was launched is gone, and the cancelled attempt is no error.
  if (fileExists(joinPath(paths.root, "fake-helper.pid"))) {
    int pid = helperPid();
    EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tunnel->Snapshot().state, "off");
  EXPECT_TRUE(errorList().empty());
}

TEST_F(TunnelTest, CancelWhileLaunchIsPreparingKillsTheProcess) {
  script(std::string(kUp) + "touch started\nhang\n");
  int launched = 0;
  tunnel->setAfterLaunch([&](int pid) {
    launched = pid;
    // The helper has already reported a tunnel; the attempt is cancelled before it counts.
    ASSERT_TRUE(eventually([&] { return fileExists(joinPath(paths.root, "started")); }));
    tunnel->Disconnect();
  });
  tunnel->Connect();
  ASSERT_GT(launched, 0);
  EXPECT_TRUE(eventually([&] { return processGone(launched); }));
  std::this_thread::sleep_for(300ms);
  VPNSnapshot s = tunnel->Snapshot();
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(s.httpPort, 0);
  EXPECT_FALSE(sawState("on"));
  EXPECT_TRUE(errorList().empty());
  std::lock_guard lock(proxy->mu);
  EXPECT_TRUE(proxy->enabled.empty());
}

TEST_F(TunnelTest, DisconnectWhileARestartPreparesRestoresTheProxy) {
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  ASSERT_TRUE(tunnel->isProxyOn());
  std::atomic<int> second{0};
  tunnel->setAfterLaunch([&](int pid) {
    // The old helper is gone and the new one is not the tunnel's yet.
    second = pid;
    tunnel->Disconnect();
  });
  tunnel->restartForNewTarget();
  ASSERT_TRUE(eventually([&] { return second > 0; }));
  ASSERT_TRUE(waitState("off"));
  EXPECT_TRUE(eventually([&] { return processGone(second.load()); }));
  EXPECT_FALSE(tunnel->isProxyOn());
  EXPECT_FALSE(tunnel->Snapshot().proxyOn);
  {
    std::lock_guard lock(proxy->mu);
    EXPECT_GE(proxy->restored, 1);
    EXPECT_FALSE(proxy->backup);
  }
  EXPECT_FALSE(fileExists(joinPath(paths.root, "tunnel-config.json")));
}

TEST_F(TunnelTest, ManyTogglesAtOnceLeaveAtMostTheTrackedHelper) {
  const bool defaultPortsFree = portFree(18080) && portFree(18081);
  script(std::string(kUp) + "hang\n");
  std::vector<std::thread> togglers;
  for (int i = 0; i < 50; ++i) togglers.emplace_back([&] { tunnel->Toggle(); });
  for (auto& t : togglers) t.join();
  // Settled: "on" or "off", no launch in preparation.
  ASSERT_TRUE(eventually([&] {
    auto st = tunnel->Snapshot().state;
    return st == "on" || st == "off";
  }, 30s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(eventually([&] {
    auto st = tunnel->Snapshot().state;
    return st == "on" || st == "off";
  }, 30s));
  // Every helper that got as far as its script wrote fake-helper.pid.<n>.
  int launches = 0;
  std::vector<int> alive;
  for (const auto& entry : std::filesystem::directory_iterator(paths.root)) {
    if (entry.path().filename().string().rfind("fake-helper.pid.", 0) != 0) continue;
    ++launches;
    int pid = std::atoi(readFile(entry.path().string()).valueOr("0").c_str());
    if (!eventually([&] { return processGone(pid); }, 2s)) alive.push_back(pid);
  }
  VPNSnapshot s = tunnel->Snapshot();
  if (s.state == "on") {
    EXPECT_EQ(alive.size(), 1u) << launches << " launches";
    if (defaultPortsFree) {
      EXPECT_EQ(s.httpPort, 18080);
      EXPECT_EQ(s.socksPort, 18081);
    }
  } else {
    EXPECT_TRUE(alive.empty()) << launches << " launches";
  }
  tunnel->Disconnect();
  ASSERT_TRUE(waitState("off"));
  for (int pid : alive) EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;
  for (const auto& e : errorList()) EXPECT_EQ(e.find("configuration"), std::string::npos) << e;
}

TEST_F(TunnelTest, TunnelsZeroGoesBackToConnectingAndReturnsWithANewTime) {
  script(std::string(kUp) +
         "waitfor go1\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":0}}\n"
         "waitfor go2\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\nhang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  int64_t first = tunnel->Snapshot().connectedAt;
  touch("go1");
  ASSERT_TRUE(waitState("connecting"));
  EXPECT_EQ(tunnel->Snapshot().connectedAt, 0);
  EXPECT_EQ(tunnel->ActiveHTTPPort(), 0);
  std::this_thread::sleep_for(20ms);
  touch("go2");
  ASSERT_TRUE(waitState("on"));
  EXPECT_GT(tunnel->Snapshot().connectedAt, first);
  EXPECT_TRUE(errorList().empty());
}

TEST_F(TunnelTest, TrafficBurstGivesOneImmediateAndOneDelayedSnapshot) {
  std::string burst;
  for (int i = 0; i < 10; ++i) {
    burst += "print {\"noticeType\":\"BytesTransferred\",\"data\":{\"sent\":10,\"received\":100}}\n";
  }
  script(std::string(kUp) + "waitfor go\n" + burst + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  size_t before = snapshots().size();
  touch("go");
  ASSERT_TRUE(eventually([&] { return tunnel->Snapshot().sent == 100; }));
  // The delayed snapshot comes about a second after the first; wait well beyond it.
  ASSERT_TRUE(eventually([&] { return snapshots().size() >= before + 2; }, 10s));
  std::this_thread::sleep_for(1500ms);
  auto all = snapshots();
  std::vector<VPNSnapshot> traffic(all.begin() + static_cast<long>(before), all.end());
  ASSERT_EQ(traffic.size(), 2u);
  EXPECT_EQ(traffic[0].sent, 10);
  EXPECT_EQ(traffic[0].received, 100);
  EXPECT_EQ(traffic[1].sent, 100);
  EXPECT_EQ(traffic[1].received, 1000);
  EXPECT_EQ(traffic[1].state, "on");
}

struct ExitCase {
  const char* name;
  const char* notices;
  const char* message;
};

class HelperKilled : public TunnelTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(HelperKilled, FromOutsideWhileOn) {
  script(std::string(kUp) + GetParam().notices + "touch ready\nhang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  ASSERT_TRUE(eventually([&] { return fileExists(joinPath(paths.root, "ready")); }));
  std::this_thread::sleep_for(100ms);  // the reader has handled everything before "ready"
  ::kill(helperPid(), SIGKILL);
  ASSERT_TRUE(waitState("off"));
  ASSERT_TRUE(eventually([&] { return !errorList().empty(); }));
  EXPECT_EQ(errorList(), std::vector<std::string>{GetParam().message});
  VPNSnapshot s = tunnel->Snapshot();
  EXPECT_EQ(s.connectedAt, 0);
  EXPECT_FALSE(s.proxyOn);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HelperKilled,
    ::testing::Values(
        ExitCase{"NoError", "", "隧道已断开，请重新连接"},
        ExitCase{"LastError",
                 "print {\"noticeType\":\"Error\",\"data\":{\"message\":\"first\"}}\n"
                 "print {\"noticeType\":\"Error\",\"data\":{\"message\":\"\"}}\n"
                 "print {\"noticeType\":\"Error\",\"data\":{\"message\":\"dial failed\"}}\n",
                 "隧道已断开：dial failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, HelperExitingByItselfIsReported) {
  script(std::string(kUp) + "exit 3\n");
  tunnel->Connect();
  ASSERT_TRUE(eventually([&] { return !errorList().empty(); }));
  EXPECT_EQ(tunnel->Snapshot().state, "off");
  EXPECT_EQ(errorList(), std::vector<std::string>{"隧道已断开，请重新连接"});
  EXPECT_FALSE(fileExists(joinPath(paths.root, "tunnel-config.json")));
}

// A helper that states why and exits at once: its last notices still decide the message.
TEST_F(TunnelTest, LastWordsBeforeAnImmediateExitAreNotLost) {
  const struct {
    std::string notices;
    std::string message;
  } cases[] = {
      {"print {\"noticeType\":\"Error\",\"data\":{\"message\":\"bad config\"}}\n", "隧道已断开：bad config"},
      {"print {\"noticeType\":\"HttpProxyPortInUse\",\"data\":{}}\n", "本地代理端口被占用，请稍后重试"},
      {"print {\"noticeType\":\"SocksProxyPortInUse\",\"data\":{}}\n", "本地代理端口被占用，请稍后重试"},
      // The last line ends with the stream, not with a line feed.
      {"printn {\"noticeType\":\"Error\",\"data\":{\"message\":\"bad config\"}}\n", "隧道已断开：bad config"},
      // One member of the wrong type costs only that member.
      {"print {\"noticeType\":\"Error\",\"data\":{\"message\":\"dial failed\",\"code\":7}}\n"
       "print {\"noticeType\":\"Error\",\"data\":{\"message\":[\"x\"]}}\n",
       "隧道已断开：dial failed"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      clearErrors();
      script("pid\n" + c.notices + "exit 1\n");
      tunnel->Connect();
      ASSERT_TRUE(eventually([&] { return !errorList().empty(); })) << c.message;
      ASSERT_TRUE(waitState("off"));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(errorList(), std::vector<std::string>{c.message}) << "round " << round;
    }
  }
}

TEST_F(TunnelTest, PortInUseDisconnectsWithItsOwnMessageOnly) {
  script(std::string(kUp) + "print {\"noticeType\":\"HttpProxyPortInUse\",\"data\":{}}\nhang\n");
  tunnel->Connect();
  ASSERT_TRUE(eventually([&] { return !errorList().empty(); }));
  ASSERT_TRUE(waitState("off"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(errorList(), std::vector<std::string>{"本地代理端口被占用，请稍后重试"});
}

TEST_F(TunnelTest, UpstreamErrorShownOncePerHelper) {
  const std::string twice =
      "print {\"noticeType\":\"UpstreamProxyError\",\"data\":{}}\n"
      "print {\"noticeType\":\"UpstreamProxyError\",\"data\":{}}\n";
  script(std::string(kUp) + twice + "touch done1\nhang\n", 1);
  script(std::string(kUp) + twice + "touch done2\nhang\n", 2);
  tunnel->Connect();
  ASSERT_TRUE(eventually([&] { return fileExists(joinPath(paths.root, "done1")); }));
  std::this_thread::sleep_for(300ms);
  const std::string msg = "上游代理连接失败，请检查“上游代理”设置";
  EXPECT_EQ(errorList(), std::vector<std::string>{msg});
  // A new helper may report it again.
  tunnel->Restart();
  ASSERT_TRUE(eventually([&] { return fileExists(joinPath(paths.root, "done2")); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(errorList(), (std::vector<std::string>{msg, msg}));
  EXPECT_TRUE(waitState("on"));
}

TEST_F(TunnelTest, EgressRegionsKeepOnlyTwoCapitalLetters) {
  script(std::string(kUp) +
         "print {\"noticeType\":\"AvailableEgressRegions\",\"data\":{\"regions\":[\"US\",\"jp\",\"GBR\",\"DE\"]}}\n"
         "print {\"noticeType\":\"AvailableEgressRegions\",\"data\":{\"regions\":[\"fr\",\"it\"]}}\n"
         "touch done\nhang\n");
  tunnel->Connect();
  ASSERT_TRUE(eventually([&] { return fileExists(joinPath(paths.root, "done")); }));
  ASSERT_TRUE(eventually([&] { return !store->Get().Regions.empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store->Get().Regions, (std::vector<std::string>{"US", "DE"}));
  EXPECT_EQ(tunnel->Snapshot().regions, (std::vector<std::string>{"US", "DE"}));
}

TEST_F(TunnelTest, DisconnectWhileOffEmitsOffAgain) {
  tunnel->Disconnect();
  auto all = snapshots();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, "off");
}

TEST_F(TunnelTest, ConnectWhileOnChangesNothing) {
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  size_t before = snapshots().size();
  VPNSnapshot s = tunnel->Snapshot();
  tunnel->Connect();
  EXPECT_EQ(tunnel->Snapshot(), s);
  EXPECT_EQ(snapshots().size(), before);
  EXPECT_EQ(readFile(joinPath(paths.root, "fake-launches")).valueOr(""), "1");
}

TEST_F(TunnelTest, ShutdownKillsTheHelperAndRestoresTheProxy) {
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  int pid = helperPid();
  tunnel->Shutdown();
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(tunnel->isProxyOn());
  EXPECT_FALSE(fileExists(joinPath(paths.root, "tunnel-config.json")));
  ASSERT_TRUE(waitState("off"));
  EXPECT_TRUE(errorList().empty());
}

// A killed program cannot remove the file that carries the upstream password in clear; the
// next start does, before any helper is launched.
TEST_F(TunnelTest, AFileLeftByACrashIsRemovedAtStart) {
  const std::string config = joinPath(paths.root, "tunnel-config.json");
  ASSERT_TRUE(writeIfChanged(config, R"({"UpstreamProxyUrl":"http://u:secret@proxy:1"})").ok());
  auto next = Tunnel::newTunnel(paths, store);
  EXPECT_FALSE(fileExists(config));
}

TEST_F(TunnelTest, RestartWithAHelperGoesThroughConnecting) {
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  int first = helperPid(1);
  size_t before = snapshots().size();
  tunnel->restartForNewTarget();
  ASSERT_TRUE(eventually([&] { return helperPid(2) > 0; }));
  ASSERT_TRUE(waitState("on"));
  EXPECT_TRUE(processGone(first));
  auto all = snapshots();
  ASSERT_GT(all.size(), before);
  EXPECT_EQ(all[before].state, "connecting");
  EXPECT_EQ(all[before].connectedAt, 0);
  EXPECT_TRUE(errorList().empty());
}

TEST_F(TunnelTest, RestartWithoutAHelper) {
  tunnel->Restart();
  EXPECT_TRUE(snapshots().empty());
  tunnel->restartForNewTarget();
  ASSERT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(snapshots()[0].state, "off");
}

TEST_F(TunnelTest, SystemProxySwitchFollowsTheTunnel) {
  script(std::string(kUp) + "hang\n");
  tunnel->SetSystemProxy(false);
  EXPECT_FALSE(store->Get().SystemProxy);
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  EXPECT_FALSE(tunnel->isProxyOn());
  tunnel->SetSystemProxy(true);
  EXPECT_TRUE(tunnel->isProxyOn());
  VPNSnapshot s = snapshots().back();
  EXPECT_TRUE(s.systemProxy);
  EXPECT_TRUE(s.proxyOn);
  tunnel->SetSystemProxy(false);
  EXPECT_FALSE(tunnel->isProxyOn());
  EXPECT_FALSE(snapshots().back().proxyOn);
}

TEST_F(TunnelTest, SystemProxyFailureIsReportedAndTheTunnelStaysUp) {
  proxy->failWith = "no settings backend";
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  ASSERT_TRUE(eventually([&] { return !errorList().empty(); }));
  int port = tunnel->Snapshot().httpPort;
  EXPECT_EQ(errorList()[0], "设置系统代理失败（no settings backend）。也可以在浏览器里手动设置代理 127.0.0.1:" +
                                std::to_string(port));
  EXPECT_FALSE(tunnel->isProxyOn());
  EXPECT_EQ(tunnel->Snapshot().state, "on");
  // The backup written by the failed attempt is still undone.
  tunnel->Disconnect();
  ASSERT_TRUE(waitState("off"));
  std::lock_guard lock(proxy->mu);
  EXPECT_GE(proxy->restored, 1);
}

}  // namespace
}  // namespace velmo::testing
