// Release checks with snooze, and the apps catalogue with its cache file and built-in copy.
#include <sys/stat.h>

#include "api/apps_catalogue.h"
#include "api/update_check.h"
#include "api_fixture.h"
#include "store/settings_json_util.h"

namespace velmo {
namespace {

using UpdateTest = BackendFixture;
using AppsTest = BackendFixture;

void setRelease(testing::DevBackend& b, const Json& release) {
  b.control("/control/release", {{"platform", "linux"}, {"release", release}});
}

TEST_F(UpdateTest, KeepsTheWholeAnswerVerbatim) {
  Json release = {{"version_code", 99}, {"version_name", "v1.3.0"}, {"force_update", true},
                  {"changelog", "修复"}, {"download_url", "https://dl.example/x.exe"}, {"extra", {1, 2}}};
  setRelease(backend(), release);
  backend().clearRequests();
  auto r = checkVersion(*api_, *store_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(backend().requests()[0]["target"], "/api/v1/app/version?platform=linux");
  EXPECT_EQ(Json::parse((*r)["latest"].dump()), release);
  EXPECT_EQ(parseJson(store_->Get().UpdateLatest).value(), release);
  EXPECT_EQ((*r)["snooze_code"], 0);
}

TEST_F(UpdateTest, RejectsAnswersWithoutAnIntegerVersionCode) {
  setRelease(backend(), {{"version_code", 99}});
  ASSERT_TRUE(checkVersion(*api_, *store_));
  const RawJson kept = store_->Get().UpdateLatest;
  for (const Json& bad : {Json{{"version_code", "100"}}, Json{{"version_name", "x"}},
                          Json{{"version_code", nullptr}}, Json{{"version_code", 100.5}}}) {
    setRelease(backend(), bad);
    auto r = checkVersion(*api_, *store_);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error(), kErrUpdateCheck);
    EXPECT_EQ(store_->Get().UpdateLatest, kept);
  }
  for (const Json& forced : {Json{{"path", "/api/v1/app/version"}, {"status", 502}},
                             Json{{"path", "/api/v1/app/version"}, {"status", 200}, {"body", "<html>"}},
                             Json{{"path", "/api/v1/app/version"}, {"status", 200}, {"body", ""}}}) {
    Json o = forced;
    o["times"] = 1;
    forceAnswer(o);
    auto r = checkVersion(*api_, *store_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrUpdateCheck);
    EXPECT_EQ(store_->Get().UpdateLatest, kept);
  }
  auto offline = checkVersion(*offlineClient(), *store_);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), kErrNetwork);
  EXPECT_EQ(store_->Get().UpdateLatest, kept);
}

TEST_F(UpdateTest, NotFoundClearsTheLatestButNotTheSnooze) {
  setRelease(backend(), {{"version_code", 99}});
  ASSERT_TRUE(checkVersion(*api_, *store_));
  snoozeUpdate(*store_, 99, 1000);
  setRelease(backend(), nullptr);
  auto r = checkVersion(*api_, *store_);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["latest"].is_null());
  EXPECT_EQ((*r)["snooze_code"], 99);
  EXPECT_EQ(store_->Get().UpdateSnoozeUntil, 1000 + kSnoozeMillis);
}

TEST_F(UpdateTest, SnoozeIsTwentyFourHoursFromNow) {
  const int64_t t = 1765870000000;
  OrderedJson c = snoozeUpdate(*store_, 99, t);
  EXPECT_EQ(c["snooze_code"], 99);
  EXPECT_EQ(c["snooze_until"], t + 86400000);
  c = snoozeUpdate(*store_, -5, t + 1);
  EXPECT_EQ(c["snooze_code"], -5);
  EXPECT_EQ(store_->Get().UpdateSnoozeUntil, t + 1 + 86400000);
  EXPECT_EQ(c.dump(), R"({"latest":null,"snooze_code":-5,"snooze_until":1765956400001})");
}

TEST_F(AppsTest, OnlineAnswerIsCachedByteForByte) {
  std::string cache = local_.path("data/apps_cache.json");
  auto r = api_->apps(cache);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->offline);
  auto doc = parseJson(r->data).value();
  EXPECT_EQ(doc["apps"][0]["id"], 101) << "the backend's catalogue, not the built-in one";
  EXPECT_EQ(readFile(cache).value(), r->data);
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Offline: the cached copy.
  auto off = offlineClient()->apps(cache);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->offline);
  EXPECT_EQ(off->data, r->data);
}

TEST_F(AppsTest, NullIsAValidCatalogue) {
  std::string cache = local_.path("data/apps_cache.json");
  backend().control("/control/apps", Json(nullptr));
  auto r = api_->apps(cache);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->offline);
  EXPECT_EQ(r->data, "null");
  EXPECT_EQ(readFile(cache).value(), "null");
}

TEST_F(AppsTest, FallsBackToTheBuiltInCatalogue) {
  std::string cache = local_.path("data/apps_cache.json");
  auto none = offlineClient()->apps(cache);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->offline);
  EXPECT_EQ(none->data, builtInAppsCatalogue());

  ASSERT_TRUE(writeFileAtomic(cache, "{not json"));
  forceAnswer({{"path", "/api/v1/apps"}, {"status", 503}, {"json", {{"apps", Json::array()}}}});
  auto broken = api_->apps(cache);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->offline);
  EXPECT_EQ(broken->data, builtInAppsCatalogue());
  EXPECT_EQ(readFile(cache).value(), "{not json") << "a failed fetch writes nothing";
}

TEST(BuiltInApps, HoldsTheTwelveAppsInOrder) {
  std::string_view text = builtInAppsCatalogue();
  auto doc = parseOrderedJson(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(dumpJson(*doc, 2, false), text) << "two-space indented";
  const auto& cats = (*doc)["categories"];
  ASSERT_EQ(cats.size(), 5u);
  const char* slugs[] = {"social", "browser", "video", "news", "tools"};
  const char* names[] = {"社交通讯", "浏览器", "影音娱乐", "新闻资讯", "实用工具"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(cats[i]["slug"], slugs[i]);
    EXPECT_EQ(cats[i]["name"], names[i]);
    EXPECT_EQ(cats[i]["sort"], i + 1);
  }
  struct App {
    const char* name;
    const char* category;
    bool featured;
    int sort;
  } apps[] = {{"Telegram", "social", true, 1},      {"Chrome", "browser", true, 2},
              {"YouTube", "video", true, 3},        {"Wikipedia", "news", true, 4},
              {"WhatsApp", "social", false, 10},    {"Signal", "social", false, 11},
              {"Firefox", "browser", false, 20},    {"X", "news", false, 40},
              {"Google 新闻", "news", false, 41},   {"Google 地图", "tools", false, 50},
              {"Gmail", "tools", false, 51},        {"Google 翻译", "tools", false, 52}};
  const auto& list = (*doc)["apps"];
  ASSERT_EQ(list.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const auto& a = list[i];
    EXPECT_EQ(a["id"], i + 1);
    EXPECT_EQ(a["name"], apps[i].name);
    EXPECT_EQ(a["category"], apps[i].category);
    EXPECT_EQ(a["featured"], apps[i].featured);
    EXPECT_EQ(a["sort"], apps[i].sort);
    EXPECT_EQ(a["icon_url"], "");
    EXPECT_FALSE(a["description"].get<std::string>().empty());
    EXPECT_EQ(a["download_url"], "https://play.google.com/store/apps/details?id=" +
                                     a["package_name"].get<std::string>());
  }
}

}  // namespace
}  // namespace velmo
