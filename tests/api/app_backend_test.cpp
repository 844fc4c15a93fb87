// The App's backend methods: the login gate with its connect grace, RefreshConfig, API, Apps,
// CheckVersion and SnoozeUpdate, with the App's own store and a real (idle) tunnel.
#include "api/update_check.h"
#include "api_fixture.h"
#include "app/app.h"
#include "store/settings_json_util.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

// Puts an App on the fixture's store and an idle tunnel, so a test can change the session in
// store_ and see the App react.
class AppBackendTest : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    paths_ = pathsIn(local_.path("data"));
    app_ = std::make_unique<App>(paths_, store_, Tunnel::newTunnel(paths_, store_), false);
    // Uses the fixture's client, which points at the dev backend; tests swap it for an offline one
    // to cut the connection.
    app_->api = api_;
  }
  // The App goes first, while the store, the client and the backend it uses still exist.
  void TearDown() override { app_.reset(); }

  Paths paths_;
  std::unique_ptr<App> app_;
};

// The gate closes when the server requires a login and there is neither a session nor a grace. The
// test opens it both ways, first by the grace, then by registering.
TEST_F(AppBackendTest, LoginGateWithConnectGrace) {
  backend().control("/control/config", {{"require_login", true}});
  auto info = app_->RefreshConfig();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["require_login"], true);
  EXPECT_TRUE(app_->loginBlocked());

  OrderedJson grace = app_->AllowConnectBeforeLogin();
  EXPECT_EQ(grace["connect_grace"], true);
  EXPECT_FALSE(app_->loginBlocked());
  // A failed attempt or another refresh leaves the grace set.
  ASSERT_TRUE(app_->RefreshConfig());
  EXPECT_EQ(app_->configInfo()["connect_grace"], true);

  // The tunnel's state callback consumes the grace; the gate returns.
  app_->connectGrace = false;
  EXPECT_TRUE(app_->loginBlocked());

  auto reg = app_->API("POST", "/api/v1/auth/register", R"({"username":"tara","password":"secret12"})", false);
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ((*reg)["status"], 200);
  // Only "user" is left in the body; the token stays in the store.
  EXPECT_EQ((*reg)["body"].size(), 1u);
  EXPECT_TRUE(app_->loggedIn());
  EXPECT_FALSE(app_->loginBlocked());

  // A session whose token expired locally no longer counts as logged in.
  store_->Update([](Settings& s) { s.TokenExpires = "2000-01-01T00:00:00Z"; });
  // The token itself is still stored; the past expiry alone closes the gate again.
  EXPECT_FALSE(app_->loggedIn());
  EXPECT_TRUE(app_->loginBlocked());
}

TEST_F(AppBackendTest, RefreshWhileOfflineReturnsTheCachedSummary) {
  backend().control("/control/config", {{"announcement_popup", "launch"}, {"kefu_url", "https://k.example/"}});
  auto online = app_->RefreshConfig();
  ASSERT_TRUE(online);
  // Read after the online refresh, so a difference at the end could only come from the offline
  // one, which must not write.
  const std::string before = settingsBytes();
  app_->api = offlineClient();
  auto offline = app_->RefreshConfig();
  ASSERT_TRUE(offline) << "never fails";
  // The whole summary is compared, so no field may be lost or reset when the server cannot be
  // reached.
  EXPECT_EQ(*offline, *online);
  EXPECT_EQ((*offline)["announcement_popup"], "launch");
  EXPECT_EQ(settingsBytes(), before);
}

TEST_F(AppBackendTest, PageRequestsPassThroughWithTheirErrors) {
  auto refused = app_->API("GET", "/api/v1/admin/x", "", false);
  ASSERT_FALSE(refused);
  // The literal texts fix what the page is given: rewording an error means changing it here too.
  EXPECT_EQ(refused.error(), "不支持的请求");
  auto bad = app_->API("POST", "/api/v1/feedback", "{", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "请求内容格式不正确");
  app_->api = offlineClient();
  auto offline = app_->API("GET", "/api/v1/announcements", "", false);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "网络连接失败，请稍后重试");
}

TEST_F(AppBackendTest, AppsUpdatesAndSnooze) {
  auto apps = app_->Apps();
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)["offline"], false);
  EXPECT_TRUE((*apps)["data"]["apps"].is_array());
  EXPECT_TRUE(fileExists(paths_.appCache));
  // The list just fetched was saved to the cache file. Offline, the same data must come back,
  // marked only by "offline".
  app_->api = offlineClient();
  auto cached = app_->Apps();
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["offline"], true);
  EXPECT_EQ((*cached)["data"], (*apps)["data"]);
  // The version check below needs the backend again.
  app_->api = api_;

  backend().control("/control/release", {{"platform", "linux"}, {"release", {{"version_code", 120}}}});
  auto check = app_->CheckVersion();
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["latest"]["version_code"], 120);
  OrderedJson snoozed = app_->SnoozeUpdate(120);
  EXPECT_EQ(snoozed["snooze_code"], 120);
  // The end of the snooze is an absolute time in Unix milliseconds, so it is compared with the
  // current time.
  EXPECT_GT(snoozed["snooze_until"].get<int64_t>(), unixMillisNow());
  // What SnoozeUpdate returns must be the cached state itself.
  EXPECT_EQ(app_->updateCache(), snoozed);
}

}  // namespace
}  // namespace velmo
