#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <set>

#include "app_fixture.h"
#include "common/files.h"
#include "shell/app_bindings.h"

namespace velmo::testing {
namespace {

class AppBridgeTest : public AppTest {
 protected:
  BridgeReply call(const std::string& method, const std::string& args) {
    std::promise<BridgeReply> p;
    hooks.call(method, parseOrderedJson(args).value_or(OrderedJson()),
               [&](BridgeReply r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << method;
    return f.get();
  }
  void start(bool withTray = true) {
    build(false, withTray);
    hooks = makeShellHooks(*app);
    hooks.startup(&shell);
  }
  void TearDown() override {
    if (hooks.shutdown) hooks.shutdown();
    AppTest::TearDown();
  }
  ShellHooks hooks;
};

TEST_F(AppBridgeTest, EveryBuiltMethodIsBound) {
  build();
  Bridge b;
  bindApp(b, *app);
  std::vector<std::string> want = {
      "API",           "AllowConnectBeforeLogin", "Apps",          "CheckVersion",
      "CopyText",      "DisguiseCurrent",         "GetFreeNodeLatency", "HideToTray",    "Init",
      "LockStatus",    "OpenPrivateBrowser",      "OpenURL",       "PrivateBrowserIntro",
      "ProbeAuto",     "Quit",                    "RefreshConfig",
      "SaveTab",       "SelectHy2Node",           "SelectRegion",  "SelectRouteNode",
      "SetAutoConnect", "SetAutoStart",           "SetLanguage",   "SetLightMode",
      "SetSystemProxy", "SetUpstream",            "SnoozeUpdate",  "Toggle"};
  // App lock, disguise and concealment.
  want.insert(want.end(), {"ApplyDisguise", "ConcealmentStatus", "DisableLock", "DisguiseList",
                           "SetConcealment", "SetLockPin", "VerifyLockPin"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(b.names(), want);
}

// Names the page calls that wait for the issue that binds them; delete a name when binding it.
const std::set<std::string> kAwaitingBinding = {
};

// Every method name the page's modules call: call('Name', ...) and B.Name(...).
std::set<std::string> pageMethodNames() {
  std::set<std::string> names;
  const std::string dir = std::string(VELMO_SOURCE_DIR) + "/frontend/js/app";
  const std::regex called(R"((?:\bcall\(\s*['"]|\bB\.)([A-Z][A-Za-z0-9]*))");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".js") continue;
    auto text = readFile(entry.path().string());
    EXPECT_TRUE(text.ok()) << entry.path();
    if (!text.ok()) continue;
    for (std::sregex_iterator it(text->begin(), text->end(), called), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

TEST_F(AppBridgeTest, EveryMethodThePageCallsIsBoundOrAwaitsItsIssue) {
  build();
  Bridge b;
  bindApp(b, *app);
  std::set<std::string> called = pageMethodNames();
  // The scan itself must see the page: a few names every version of it calls.
  for (const char* known : {"Init", "Toggle", "API", "SetLanguage"}) {
    EXPECT_TRUE(called.contains(known)) << known;
  }
  for (const std::string& name : called) {
    if (kAwaitingBinding.contains(name)) {
      EXPECT_FALSE(b.bound(name)) << name << " is bound now: take it off kAwaitingBinding";
    } else {
      EXPECT_TRUE(b.bound(name)) << "the page calls " << name << ", which nothing binds";
    }
  }
  for (const std::string& name : kAwaitingBinding) {
    EXPECT_TRUE(called.contains(name)) << name << " is no longer called by the page";
  }
}

TEST_F(AppBridgeTest, SetUpstreamRejectsWithTheValidationText) {
  start();
  auto r = call("SetUpstream",
                R"([{"enabled":true,"type":"ftp","host":"h","port":21,"username":"","password":""}])");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "代理类型只能是 HTTP 或 SOCKS5");
  EXPECT_EQ(store->Get().Upstream, Upstream{});

  r = call("SetUpstream",
           R"([{"enabled":true,"type":"SOCKS5","host":" 127.0.0.1 ","port":1080,"username":"u","password":"p"}])");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(store->Get().Upstream.Host, "127.0.0.1");
  EXPECT_EQ(store->Get().Upstream.Type, "socks5");
}

TEST_F(AppBridgeTest, WrongArgumentsRunNothing) {
  start();
  auto r = call("SaveTab", R"(["1"])");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SaveTab: argument 1 must be a 32-bit integer");
  r = call("SetAutoConnect", "[]");
  EXPECT_EQ(r.error, "SetAutoConnect: expects 1 argument, got 0");
  EXPECT_FALSE(store->Get().AutoConnect);
  r = call("SaveTab", "[1]");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(store->Get().Tab, 1);
  r = call("lockOnHide", "[]");
  EXPECT_EQ(r.error, "unknown method: lockOnHide");
  r = call("SetLanguage", R"(["KO"])");
  EXPECT_EQ(r.error, "不支持的语言");
}

TEST_F(AppBridgeTest, ResultsUseTheRecordKeys) {
  start();
  auto r = call("Init", "[]");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.begin().key(), "language");
  EXPECT_EQ(r.value["vpn"]["state"], "off");
  r = call("LockStatus", "[]");
  EXPECT_EQ(dumpJson(r.value), R"({"enabled":false,"locked":false})");
  r = call("Toggle", "[]");
  EXPECT_EQ(r.value, true);
  r = call("OpenURL", R"j(["javascript:alert(1)"])j");
  EXPECT_EQ(r.value, false);
  r = call("DisguiseCurrent", "[]");
  EXPECT_EQ(r.value, "default");
}

TEST_F(AppBridgeTest, HooksCarryLifecycleAndSecondLaunch) {
  start();
  EXPECT_EQ(app->ctx.load(), &shell);
  EXPECT_TRUE(hooks.beforeClose());  // a tray exists: hidden, kept open
  EXPECT_TRUE(app->hidden.load());
  hooks.secondInstance();
  EXPECT_FALSE(app->hidden.load());
  EXPECT_EQ(shell.shows.load(), 1);
  hooks.domReady();
}

// Page calls through the whole path into the tunnel: "Toggle" answers at once and the
// "vpn" events follow in order.
TEST_F(AppBridgeTest, ToggleAnswersBeforeTheStateChanges) {
  start();
  script("pid\nlisten\nsleep 300\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\nhang\n");
  auto r = call("Toggle", "[]");
  EXPECT_EQ(r.value, true);
  ASSERT_TRUE(waitState("on"));
  auto vpn = shell.named("vpn");
  ASSERT_GE(vpn.size(), 2u);
  EXPECT_EQ(vpn.front().payload["state"], "connecting");
  EXPECT_EQ(vpn.back().payload["state"], "on");
}

}  // namespace
}  // namespace velmo::testing
