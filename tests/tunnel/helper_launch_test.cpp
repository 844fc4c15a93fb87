#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "common/process.h"
#include "tunnel_fixture.h"

namespace velmo::testing {
namespace {

constexpr const char* kUp = "pid\nlisten\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\n";

// A loopback listener held for the test's duration (a failure to bind means someone else holds
// the port, which serves as well).
class Holder {
 public:
  explicit Holder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Earlier cases leave connections to the default ports in TIME_WAIT; without this the bind
    // fails there and the port the case means to hold is free for the tunnel after all.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(fd_, 1);
  }
  ~Holder() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(PortChoice, PortFreeAndPickPort) {
  int port = pickPort(0, 0, 0);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(portFree(port));
  {
    Holder h(port);
    EXPECT_FALSE(portFree(port));
    int other = pickPort(port, port, 0);
    EXPECT_GT(other, 0);
    EXPECT_NE(other, port);
  }
  // `current` comes first, then `preferred`; `avoid` is never returned.
  int second = pickPort(0, 0, port);
  ASSERT_GT(second, 0);
  EXPECT_EQ(pickPort(second, port, 0), port);
  EXPECT_EQ(pickPort(second, port, port), second);
  EXPECT_FALSE(portFree(0));
  EXPECT_FALSE(portFree(70000));
}

// Leaves `port` with only TIME_WAIT connections: a helper-like listener (SO_REUSEADDR, as the
// helpers set it) serves one connection, closes its side first and stops listening. False when
// the setup itself failed.
bool leaveTimeWait(int port) {
  auto loopback = [](int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    return a;
  };
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  bool ok = ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lst, 1) == 0;
  int cli = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ok = ok && ::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int srv = ok ? ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ok = ok && srv >= 0;
  ::close(lst);
  if (srv >= 0) ::close(srv);  // the side that closes first keeps the TIME_WAIT
  char byte;
  if (ok) ok = ::recv(cli, &byte, 1, 0) == 0;  // the FIN arrived
  ::close(cli);
  return ok;
}

TEST(PortChoice, PreferredPortByWhatHoldsIt) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(int)> hold;  // what keeps the port, for the case's span
    bool preferredKept;
  } cases[] = {
      {"free", [](int) { return std::shared_ptr<void>(); }, true},
      {"live listener", [](int p) { return std::shared_ptr<void>(std::make_shared<Holder>(p)); },
       false},
      {"only TIME_WAIT left",
       [](int p) {
         EXPECT_TRUE(leaveTimeWait(p));
         return std::shared_ptr<void>();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int preferred = pickPort(0, 0, 0);
    ASSERT_GT(preferred, 0);
    auto held = c.hold(preferred);
    EXPECT_EQ(portFree(preferred), c.preferredKept);
    int got = pickPort(preferred, 0, 0);
    EXPECT_GT(got, 0);
    EXPECT_EQ(got == preferred, c.preferredKept) << got;
  }
}

TEST_F(TunnelTest, TakenDefaultPortsGiveTwoSystemPortsAndRestartKeepsThem) {
  Holder h1(18080);
  Holder h2(18081);
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  VPNSnapshot first = tunnel->Snapshot();
  EXPECT_NE(first.httpPort, 18080);
  EXPECT_NE(first.socksPort, 18081);
  EXPECT_GT(first.httpPort, 0);
  EXPECT_GT(first.socksPort, 0);
  EXPECT_NE(first.httpPort, first.socksPort);
  {
    std::lock_guard lock(proxy->mu);
    ASSERT_EQ(proxy->enabled.size(), 1u);
  }

  // Later helpers never report a tunnel, so only the restart itself can touch the proxy.
  script("pid\nhang\n", 2);
  script("pid\nhang\n", 3);

  // Restart with the previous ports free again: the same ports, the proxy untouched.
  tunnel->Restart();
  ASSERT_GT(helperPid(2), 0);
  ASSERT_TRUE(eventually([&] { return tunnel->Snapshot().httpPort > 0; }));
  VPNSnapshot second = tunnel->Snapshot();
  EXPECT_EQ(second.state, "connecting");
  EXPECT_EQ(second.httpPort, first.httpPort);
  EXPECT_EQ(second.socksPort, first.socksPort);
  {
    std::lock_guard lock(proxy->mu);
    EXPECT_EQ(proxy->enabled.size(), 1u);
  }

  // Restart while another program holds the old HTTP port: a new port, and the proxy follows.
  Holder taken(first.httpPort);
  tunnel->Restart();
  ASSERT_GT(helperPid(3), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(proxy->mu);
    return proxy->enabled.size() == 2;
  }));
  VPNSnapshot third = tunnel->Snapshot();
  EXPECT_NE(third.httpPort, first.httpPort);
  EXPECT_EQ(third.socksPort, first.socksPort);
  std::lock_guard lock(proxy->mu);
  EXPECT_EQ(proxy->enabled[1], std::make_pair(third.httpPort, third.socksPort));
}

TEST_F(TunnelTest, ProgramKilledTakesTheHelperWithIt) {
  script(std::string(kUp) + "hang\n");
  SpawnOptions o;
  o.argv = {std::string(VELMO_BUILD_DIR) + "/tests/tunnel_driver", paths.root, fakeHelperPath()};
  auto driver = startProcess(o);
  ASSERT_TRUE(driver.ok()) << driver.error();
  int helper = helperPid();
  ASSERT_GT(helper, 0);
  ASSERT_FALSE(processGone(helper));
  (*driver)->kill();
  (*driver)->wait();
  auto deadline = std::chrono::steady_clock::now() + 1s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    gone = processGone(helper);
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(TunnelTest, EnsureExeReusesAnUnchangedFileAndReplacesATamperedOne) {
  ASSERT_TRUE(writeFileAtomic(joinPath(paths.bin, "velmo-tunnel-000000000000"), "old", 0700).ok());
  ASSERT_TRUE(writeFileAtomic(joinPath(paths.bin, "velmo-hy2-000000000000"), "old", 0700).ok());
  auto path = tunnel->ensureExe(false);
  ASSERT_TRUE(path.ok()) << path.error();
  std::string name = path->substr(paths.bin.size() + 1);
  ASSERT_EQ(name.size(), std::string("velmo-tunnel-").size() + 12);
  EXPECT_EQ(name.rfind("velmo-tunnel-", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 13), std::string::npos);
  EXPECT_FALSE(fileExists(joinPath(paths.bin, "velmo-tunnel-000000000000")));
  EXPECT_TRUE(fileExists(joinPath(paths.bin, "velmo-hy2-000000000000")));  // not this prefix
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(*path).valueOr(""), fakeHelperBytes());

  // A second program run (a new tunnel) finds the same file and leaves it alone.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
  auto again = Tunnel::newTunnel(paths, store);
  again->setInputs(inputs());
  auto same = again->ensureExe(false);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *path);
  struct stat st2{};
  ASSERT_EQ(::stat(path->c_str(), &st2), 0);
  EXPECT_EQ(st2.st_ino, st.st_ino);
  EXPECT_EQ(st2.st_mtim.tv_sec, 1000000000);

  // Same size, different content: replaced.
  std::string tampered = fakeHelperBytes();
  tampered[tampered.size() / 2] ^= 0x55;
  ASSERT_TRUE(writeFileInPlace(*path, tampered, 0700).ok());
  auto third = Tunnel::newTunnel(paths, store);
  third->setInputs(inputs());
  ASSERT_TRUE(third->ensureExe(false).ok());
  EXPECT_EQ(readFile(*path).valueOr(""), fakeHelperBytes());

  auto node = tunnel->ensureExe(true);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->substr(paths.bin.size() + 1, 10), "velmo-hy2-");
  EXPECT_FALSE(fileExists(joinPath(paths.bin, "velmo-hy2-000000000000")));
}

// The file's name is worked out once per payload: new inputs get their own file at once.
TEST_F(TunnelTest, NewInputsGetTheirOwnFile) {
  auto first = tunnel->ensureExe(false);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(tunnel->ensureExe(false).valueOr(""), *first);
  TunnelInputs in = inputs();
  std::string changed = fakeHelperBytes() + "\n# another build\n";
  in.psiphonPayload = changed;
  tunnel->setInputs(in);
  auto second = tunnel->ensureExe(false);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(readFile(*second).valueOr(""), changed);
  EXPECT_FALSE(fileExists(*first));
}

TEST_F(TunnelTest, EmptyPayloadFailsHonestly) {
  TunnelInputs in = inputs();
  in.psiphonPayload.clear();
  tunnel->setInputs(in);
  tunnel->Connect();
  EXPECT_EQ(tunnel->Snapshot().state, "off");
  EXPECT_EQ(errorList(), std::vector<std::string>{"无法启动隧道：缺少隧道组件"});
}

TEST_F(TunnelTest, MissingOrUnusableDataFolder) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    int err;
  };
  std::vector<Case> cases = {
      {"missing", [&] { std::filesystem::remove_all(paths.bin); }, ENOENT},
      {"a file in its place",
       [&] {
         std::filesystem::remove_all(paths.bin);
         ASSERT_TRUE(writeFileAtomic(paths.bin, "x").ok());
       },
       ENOTDIR},
  };
  for (const Case& c : cases) {
    c.breakIt();
    {
      std::lock_guard lock(mu);
      errors.clear();
    }
    tunnel->Connect();
    EXPECT_EQ(tunnel->Snapshot().state, "off") << c.name;
    auto errs = errorList();
    ASSERT_EQ(errs.size(), 1u) << c.name;
    const std::string prefix = "无法启动隧道：";
    EXPECT_EQ(errs[0].rfind(prefix, 0), 0u) << errs[0];
    std::string tail = std::strerror(c.err);
    EXPECT_EQ(errs[0].substr(errs[0].size() - tail.size()), tail) << errs[0];
  }
}

TEST_F(TunnelTest, ServerListWrittenOnlyWhenChanged) {
  std::string list = joinPath(paths.tunnel, "embedded_server_entries");
  ASSERT_TRUE(writeIfChanged(list, "abc").ok());
  struct stat st{};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, list.c_str(), old, 0), 0);
  ASSERT_TRUE(writeIfChanged(list, "abc").ok());
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  ASSERT_TRUE(writeIfChanged(list, "abcd").ok());
  EXPECT_EQ(readFile(list).valueOr(""), "abcd");
  EXPECT_FALSE(writeIfChanged(joinPath(dir.path("nowhere"), "x"), "a").ok());
}

TEST_F(TunnelTest, RouteModeWritesTheRouteListWithThePreferredEntryFirst) {
  store->Update([](Settings& s) { s.TunnelMode = "route"; });
  TunnelInputs in = inputs();
  // hex("127.0.2.10"), the development build's preferred route server.
  in.routeServerList = "aa\nbb3132372e302e322e3130cc\n";
  tunnel->setInputs(in);
  script(std::string(kUp) + "hang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  EXPECT_EQ(readFile(joinPath(paths.tunnel, "embedded_server_entries")).valueOr(""),
            "bb3132372e302e322e3130cc\naa\n");
  tunnel->Disconnect();
  ASSERT_TRUE(waitState("off"));
  store->Update([](Settings& s) { s.TunnelMode = "psiphon"; });
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  EXPECT_EQ(readFile(joinPath(paths.tunnel, "embedded_server_entries")).valueOr(""),
            "3132372e302e302e31");
}

TEST_F(TunnelTest, BadNoticeLinesChangeNothingAndNeverStallTheHelper) {
  script(std::string(kUp) +
         "print not json at all\n"
         "print {\"data\":{\"count\":0}}\n"
         "print {\"noticeType\":\"\",\"data\":{}}\n"
         "print {\"noticeType\":5,\"data\":{}}\n"
         "print [1,2,3]\n"
         "print {\"noticeType\":\"Tunnels\",\"data\":{\"count\":0}, \"x\":" +
         std::string(300, '[') + std::string(300, ']') + "}\n"
         "print {\"noticeType\":\"BytesTransferred\",\"data\":{\"sent\":\"5\",\"received\":\"1\"}}\n"
         "print {\"noticeType\":\"AvailableEgressRegions\",\"data\":{\"regions\":[\"USA\",7]}}\n"
         "print {\"noticeType\":\"AvailableEgressRegions\",\"data\":{\"regions\":\"US\"}}\n"
         "print {\"noticeType\":\"ListeningHttpProxyPort\",\"data\":{\"port\":\"1\"}}\n"
         "bigline 9437184\n"
         "flood 2097152\n"
         "print {\"noticeType\":\"BytesTransferred\",\"data\":{\"sent\":5,\"received\":7}}\n"
         "touch done\nhang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  VPNSnapshot on = tunnel->Snapshot();
  ASSERT_TRUE(eventually([&] { return fileExists(joinPath(paths.root, "done")); }, 60s));
  ASSERT_TRUE(eventually([&] { return tunnel->Snapshot().sent == 5; }, 30s));
  VPNSnapshot s = tunnel->Snapshot();
  EXPECT_EQ(s.state, "on");
  EXPECT_EQ(s.connectedAt, on.connectedAt);
  EXPECT_EQ(s.received, 7);
  EXPECT_EQ(s.httpPort, on.httpPort);
  EXPECT_TRUE(store->Get().Regions.empty());
  auto all = snapshots();
  auto firstOn = std::find_if(all.begin(), all.end(), [](const VPNSnapshot& v) { return v.state == "on"; });
  ASSERT_NE(firstOn, all.end());
  for (auto it = firstOn; it != all.end(); ++it) EXPECT_EQ(it->state, "on");
  EXPECT_TRUE(errorList().empty());
}

// A member of the wrong type stays zero and the notice's other members still apply.
TEST_F(TunnelTest, OneWrongMemberStaysZeroAndTheRestApplies) {
  const struct {
    const char* notice;
    std::function<bool()> applied;
  } cases[] = {
      {R"({"noticeType":"BytesTransferred","data":{"sent":"5","received":3}})",
       [this] { auto s = tunnel->Snapshot(); return s.received == 3 && s.sent == 0; }},
      {R"({"noticeType":"BytesTransferred","data":{"sent":4,"received":1.5}})",
       [this] { auto s = tunnel->Snapshot(); return s.sent == 4 && s.received == 0; }},
      {R"({"noticeType":"AvailableEgressRegions","data":{"regions":["US",7,"DE"]}})",
       [this] { return store->Get().Regions == std::vector<std::string>{"US", "DE"}; }},
      {R"({"noticeType":"Tunnels","data":{"count":"one"}})",
       [this] { return sawState("on") && tunnel->Snapshot().state == "connecting"; }},
  };
  for (const auto& c : cases) {
    tunnel->Shutdown();
    ASSERT_TRUE(eventually([&] { return tunnel->Snapshot().state == "off"; }));
    store->Update([](Settings& s) { s.Regions.clear(); });
    {
      std::lock_guard lock(mu);
      snaps.clear();
    }
    script(std::string(kUp) + "print " + c.notice + "\nhang\n");
    tunnel->Connect();
    EXPECT_TRUE(eventually(c.applied)) << c.notice;
  }
}

}  // namespace
}  // namespace velmo::testing
