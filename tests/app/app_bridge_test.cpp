#include <gtest/gtest.h>

#include <future>

#include "app_fixture.h"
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
  const std::vector<std::string> want = {
      "API",           "AllowConnectBeforeLogin", "Apps",          "CheckVersion",
      "CopyText",      "DisguiseCurrent",         "HideToTray",    "Init",
      "LockStatus",    "OpenURL",                 "ProbeAuto",     "Quit",          "RefreshConfig",
      "SaveTab",       "SelectHy2Node",           "SelectRegion",  "SelectRouteNode",
      "SetAutoConnect", "SetAutoStart",           "SetLanguage",   "SetLightMode",
      "SetSystemProxy", "SetUpstream",            "SnoozeUpdate",  "Toggle"};
  EXPECT_EQ(b.names(), want);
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
