#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "common/build_config.h"
#include "common/files.h"
#include "common/json.h"
#include "common/rfc3339.h"
#include "isolated_home.h"
#include "store/protect.h"
#include "store/store.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

[[maybe_unused]] ::testing::Environment* const kHome =
    ::testing::AddGlobalTestEnvironment(new IsolatedHome);

const std::regex kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

OrderedJson readJsonFile(const std::string& path) {
  auto text = readFile(path);
  EXPECT_TRUE(text.ok()) << path;
  auto j = parseOrderedJson(text.ok() ? *text : "");
  EXPECT_TRUE(j.has_value()) << (text.ok() ? *text : "");
  return j.value_or(OrderedJson());
}

std::vector<std::string> damagedCopies(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& n : dir.names()) {
    if (n.rfind("settings.json.bad-", 0) == 0) out.push_back(n);
  }
  return out;
}

TEST(Store, FreshStartWritesExactFile) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  auto store = Store::loadStore(path);
  Settings s = store->Get();
  EXPECT_TRUE(std::regex_match(s.DeviceID, kUUID)) << s.DeviceID;

  std::string expected = "{\n"
                         "  \"language\": \"zh\",\n"
                         "  \"device_id\": \"" + s.DeviceID + "\",\n"
                         "  \"region\": \"\",\n"
                         "  \"system_proxy\": true,\n"
                         "  \"auto_connect\": false,\n"
                         "  \"upstream\": {\n"
                         "    \"enabled\": false,\n"
                         "    \"type\": \"http\",\n"
                         "    \"host\": \"\",\n"
                         "    \"port\": 0,\n"
                         "    \"username\": \"\",\n"
                         "    \"password\": \"\"\n"
                         "  },\n"
                         "  \"tab\": 0,\n"
                         "  \"tray_tip_shown\": false\n"
                         "}";
  EXPECT_EQ(readFile(path).value(), expected);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(path + ".tmp"));
}

TEST(Store, OtherLanguageReadAsZhButFileKeepsItUntilNextUpdate) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, R"({"language": "en", "device_id": "device-0001"})").ok());
  auto store = Store::loadStore(path);
  EXPECT_EQ(store->Get().Language, "zh");
  EXPECT_EQ(readJsonFile(path)["language"], "en");
  store->Update([](Settings& s) { s.Tab = 1; });
  EXPECT_EQ(readJsonFile(path)["language"], "zh");
}

TEST(Store, LanguageKoKept) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, R"({"language": "ko", "device_id": "device-0001"})").ok());
  EXPECT_EQ(Store::loadStore(path)->Get().Language, "ko");
}

TEST(Store, SyntaxErrorGivesDefaultsAndSavesNewDeviceIdAtOnce) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, R"({"language": "ko", "device_id": "device-0001", "tab": 2,)").ok());
  auto store = Store::loadStore(path);
  Settings s = store->Get();
  EXPECT_EQ(s.Language, "zh");
  EXPECT_EQ(s.Tab, 0);
  EXPECT_TRUE(std::regex_match(s.DeviceID, kUUID));
  OrderedJson file = readJsonFile(path);
  EXPECT_EQ(file["device_id"], s.DeviceID);
  EXPECT_EQ(file["language"], "zh");
  EXPECT_FALSE(file.contains("token"));
  EXPECT_EQ(damagedCopies(dir).size(), 1u);
}

TEST(Store, DamagedFileIsMovedAsideBeforeDefaultsAreSaved) {
  const std::string good = R"({"language": "ko", "device_id": "device-0001", "tab": 2})";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"one brace short", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"binary", std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00\x01", 12)},
      {"NUL-filled", std::string(4096, '\0')},
      {"array", "[" + good + "]"},
      {"nested too deeply", R"({"user":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"50 MB", "{\"k\": \"" + std::string(50 << 20, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path("settings.json");
    {
      std::ofstream f(path, std::ios::binary);
      f.write(c.text.data(), static_cast<std::streamsize>(c.text.size()));
    }
    auto store = Store::loadStore(path);
    Settings s = store->Get();
    EXPECT_EQ(s.Language, "zh") << c.name;
    EXPECT_TRUE(std::regex_match(s.DeviceID, kUUID)) << c.name;
    EXPECT_EQ(readJsonFile(path)["device_id"], s.DeviceID) << c.name;
    auto copies = damagedCopies(dir);
    ASSERT_EQ(copies.size(), 1u) << c.name;
    EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(settings\.json\.bad-\d{8}T\d{6}Z)"))) << copies[0];
    auto kept = readFile(dir.path(copies[0]));
    ASSERT_TRUE(kept.ok()) << c.name;
    EXPECT_TRUE(*kept == c.text) << c.name;  // byte for byte
  }
}

TEST(Store, DamagedCopiesAreBounded) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(writeFileInPlace(path, "broken " + std::to_string(i)).ok());
    Store::loadStore(path);
  }
  auto copies = damagedCopies(dir);
  ASSERT_EQ(copies.size(), 5u);
  // Within one second the copies take "-2", "-3"... and the newest ones are the ones kept.
  std::vector<std::string> kept;
  for (const auto& n : copies) kept.push_back(readFile(dir.path(n)).value());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"broken 3", "broken 4", "broken 5", "broken 6", "broken 7"}));
}

TEST(Store, AFileThatCannotBeReadIsNeverOverwritten) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  // A folder in its place cannot be read, even by root.
  ASSERT_TRUE(makeDirs(path).ok());
  auto store = Store::loadStore(path);
  EXPECT_TRUE(std::regex_match(store->Get().DeviceID, kUUID));
  store->Update([](Settings& s) { s.Tab = 2; });
  EXPECT_EQ(store->Get().Tab, 2);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(damagedCopies(dir).empty());

  if (::geteuid() == 0) return;  // root reads any file
  TempDir dir2;
  std::string path2 = dir2.path("settings.json");
  const std::string text = R"({"language": "ko", "device_id": "device-0001"})";
  ASSERT_TRUE(writeFileAtomic(path2, text).ok());
  ASSERT_EQ(::chmod(path2.c_str(), 0), 0);
  Store::loadStore(path2)->Update([](Settings& s) { s.Tab = 1; });
  ASSERT_EQ(::chmod(path2.c_str(), 0600), 0);
  EXPECT_EQ(readFile(path2).value(), text);
}

TEST(Store, TemporariesOfAKilledSaveAreClearedOnlyWhenStale) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  std::string stale = path + std::string(kTempInfix) + "0123456789abcdef";
  std::string fresh = path + std::string(kTempInfix) + "fedcba9876543210";
  ASSERT_TRUE(writeFileInPlace(stale, "{").ok());
  ASSERT_TRUE(writeFileInPlace(fresh, "{").ok());
  struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  Store::loadStore(path);
  EXPECT_FALSE(fileExists(stale));
  EXPECT_TRUE(fileExists(fresh));  // perhaps another instance's save in progress
}

TEST(Store, ShortOrMissingDeviceIdIsReplacedAndSaved) {
  for (const char* text : {R"({"device_id": "1234567"})", R"({"device_id": 12345678})", "{}", "[]", ""}) {
    TempDir dir;
    std::string path = dir.path("settings.json");
    ASSERT_TRUE(writeFileAtomic(path, text).ok());
    auto store = Store::loadStore(path);
    EXPECT_TRUE(std::regex_match(store->Get().DeviceID, kUUID)) << text;
    EXPECT_EQ(readJsonFile(path)["device_id"], store->Get().DeviceID) << text;
  }
  TempDir dir;
  std::string path = dir.path("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, R"({"device_id": "12345678"})").ok());
  EXPECT_EQ(Store::loadStore(path)->Get().DeviceID, "12345678");
}

TEST(Store, WrongTypedKeysKeepDefaultsWhileOthersLoad) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, R"({
    "device_id": "device-0001",
    "language": 7,
    "region": "JP",
    "tab": "2",
    "auto_connect": true,
    "system_proxy": "no",
    "light_mode": 1,
    "kefu_url": "https://help.example/",
    "update_snooze_code": 1.5,
    "update_snooze_until": 1700000000000,
    "regions": ["US", 3, null, "JP"],
    "route_regions": "US",
    "browser_bookmarks": [{"title": "A", "url": 5}, "junk", {"title": "B", "url": "https://b/"}],
    "hy2_servers": {"name": "x"},
    "free_nodes": [{"enabled": "yes", "id": "n1", "out": {"server": "1.2.3.4", "server_port": 443}},
                   {"enabled": false, "id": "n2", "name": 9, "out": null}],
    "upstream": {"enabled": true, "type": 5, "host": "proxy.lan", "port": "8080", "username": "u"},
    "unknown_key": {"a": 1}
  })").ok());
  Settings s = Store::loadStore(path)->Get();
  EXPECT_EQ(s.Language, "zh");
  EXPECT_EQ(s.Region, "JP");
  EXPECT_EQ(s.Tab, 0);
  EXPECT_TRUE(s.AutoConnect);
  EXPECT_TRUE(s.SystemProxy);
  EXPECT_FALSE(s.LightMode);
  EXPECT_EQ(s.KefuURL, "https://help.example/");
  EXPECT_EQ(s.UpdateSnoozeCode, 0);
  EXPECT_EQ(s.UpdateSnoozeUntil, 1700000000000);
  EXPECT_EQ(s.Regions, (std::vector<std::string>{"US", "JP"}));
  EXPECT_TRUE(s.RouteRegions.empty());
  ASSERT_EQ(s.BrowserBookmarks.size(), 2u);
  EXPECT_EQ(s.BrowserBookmarks[0], (BrowserBookmark{"A", ""}));
  EXPECT_EQ(s.BrowserBookmarks[1], (BrowserBookmark{"B", "https://b/"}));
  EXPECT_TRUE(s.Hy2Servers.empty());
  ASSERT_EQ(s.FreeNodes.size(), 2u);
  EXPECT_FALSE(s.FreeNodes[0].Enabled.has_value());
  EXPECT_EQ(s.FreeNodes[0].ID, "n1");
  EXPECT_EQ(s.FreeNodes[0].Out, R"({"server":"1.2.3.4","server_port":443})");
  EXPECT_EQ(s.FreeNodes[1].Enabled, std::optional<bool>(false));
  EXPECT_EQ(s.FreeNodes[1].Name, "");
  EXPECT_EQ(s.FreeNodes[1].Out, "");
  EXPECT_TRUE(s.Upstream.Enabled);
  EXPECT_EQ(s.Upstream.Type, "http");
  EXPECT_EQ(s.Upstream.Host, "proxy.lan");
  EXPECT_EQ(s.Upstream.Port, 0);
  EXPECT_EQ(s.Upstream.Username, "u");
}

TEST(Store, OutOfRangeNumbersKeepDefaults) {
  struct Case {
    const char* value;
    int64_t snooze;
    int tab;
  } cases[] = {
      {"1e30", 0, 0},
      {"-1e30", 0, 0},
      {"18446744073709551615", 0, 0},
      {"9223372036854775807", INT64_MAX, 0},
      {"4294967296", 4294967296, 0},
      {"2.0", 2, 2},
      {"2.5", 0, 0},
      {"-1", -1, -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path("settings.json");
    std::string text = std::string(R"({"device_id": "device-0001", "update_snooze_code": )") + c.value +
                       R"(, "tab": )" + c.value + "}";
    ASSERT_TRUE(writeFileAtomic(path, text).ok());
    Settings s = Store::loadStore(path)->Get();
    EXPECT_EQ(s.UpdateSnoozeCode, c.snooze) << c.value;
    EXPECT_EQ(s.Tab, c.tab) << c.value;
  }
}

TEST(Store, SystemProxyFalseKeptAbsentIsTrue) {
  struct Case {
    const char* file;
    bool want;
  } cases[] = {
      {R"({"device_id": "device-0001", "system_proxy": false})", false},
      {R"({"device_id": "device-0001", "system_proxy": true})", true},
      {R"({"device_id": "device-0001"})", true},
      {R"({"device_id": "device-0001", "system_proxy": null})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path("settings.json");
    ASSERT_TRUE(writeFileAtomic(path, c.file).ok());
    auto store = Store::loadStore(path);
    EXPECT_EQ(store->Get().SystemProxy, c.want) << c.file;
    store->Update([](Settings&) {});
    EXPECT_EQ(readJsonFile(path)["system_proxy"], c.want) << c.file;
  }
}

TEST(Store, KeysFollowTheDocumentedOrderAndOmitRules) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  auto store = Store::loadStore(path);
  store->Update([](Settings& s) {
    s.Language = "ko";
    s.Concealment = true;
    s.PreviousDisguise = "clock";
    s.BrowserIntro = true;
    s.BrowserBookmarks = {{"T", "https://t/"}};
    s.Token = "tok";
    s.TokenExpires = "2030-01-01T00:00:00Z";
    s.User = R"({"id":1})";
    s.Region = "US";
    s.Regions = {"US"};
    s.SystemProxy = false;
    s.AutoConnect = true;
    s.Upstream.Password = "pw";
    s.Tab = 2;
    s.TrayTipShown = true;
    s.LightMode = true;
    s.RequireLogin = true;
    s.AnnouncementPopup = "always";
    s.KefuURL = "https://k/";
    s.TunnelMode = "free";
    s.ForceBackendMode = true;
    s.FreeForce = true;
    s.AutoDirect = true;
    s.AutoDirectMode = "psiphon";
    s.AutoOrder = "free,psiphon";
    s.AutoProbeMode = "free";
    s.AutoProbeIP = "1.2.3.4";
    s.ClientIP = "5.6.7.8";
    s.Hy2Servers = {{"h", "JP", "hysteria2://h:443"}};
    s.RouteHost = "route.example";
    s.RouteNode = "r1";
    s.RouteRegions = {"JP"};
    s.Hy2Node = "hysteria2://h:443";
    s.FreeNodes = {{true, "n1", "Node", "US", R"({"a":1})"}};
    s.FreeNode = "n1";
    s.UpdateLatest = R"({"version":"2.0"})";
    s.UpdateSnoozeCode = 99;
    s.UpdateSnoozeUntil = 1;
    s.LockSalt = "salt";
    s.LockHash = "hash";
    s.Disguise = "notes";
  });
  std::vector<std::string> keys;
  OrderedJson file = readJsonFile(path);
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  std::vector<std::string> want = {
      "language", "concealment", "previous_disguise", "browser_intro", "browser_bookmarks",
      "device_id", "token", "token_expires_at", "user", "region", "regions", "system_proxy",
      "auto_connect", "upstream", "tab", "tray_tip_shown", "light_mode", "require_login",
      "announcement_popup", "kefu_url", "tunnel_mode", "force_backend_mode", "free_force",
      "auto_direct", "auto_direct_mode", "auto_order", "auto_probe_mode", "auto_probe_ip",
      "client_ip", "hy2_servers", "route_host", "route_node", "route_regions", "hy2_node",
      "free_nodes", "free_node", "update_latest", "update_snooze_code", "update_snooze_until",
      "lock_salt", "lock_hash", "disguise"};
  EXPECT_EQ(keys, want);

  // Everything read back as it was written.
  Settings before = store->Get();
  Settings after = Store::loadStore(path)->Get();
  EXPECT_EQ(after.FreeNodes, before.FreeNodes);
  EXPECT_EQ(after.Upstream, before.Upstream);
  EXPECT_EQ(after.Token, "tok");
  EXPECT_EQ(after.User, before.User);
  EXPECT_EQ(after.UpdateLatest, before.UpdateLatest);
  EXPECT_EQ(after.Disguise, "notes");
  EXPECT_EQ(after.Hy2Servers, before.Hy2Servers);
  EXPECT_EQ(after.BrowserBookmarks, before.BrowserBookmarks);
}

TEST(Store, RawValuesReindentedAndMarkupCharactersEscaped) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, R"({"device_id":"device-0001","user":{"name":"a<b>&c","roles":[1,2]},"region":"<&>"})").ok());
  auto store = Store::loadStore(path);
  EXPECT_EQ(store->Get().User, R"({"name":"a<b>&c","roles":[1,2]})");
  store->Update([](Settings&) {});
  std::string text = readFile(path).value();
  EXPECT_NE(text.find("  \"user\": {\n    \"name\": \"a\\u003cb\\u003e\\u0026c\",\n    \"roles\": [\n      1,\n      2\n    ]\n  },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"region\": \"\\u003c\\u0026\\u003e\""), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(Store::loadStore(path)->Get().User, store->Get().User);
}

TEST(Store, InvalidRawValueIsDroppedWithoutLosingTheSave) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  auto store = Store::loadStore(path);
  store->Update([](Settings& s) {
    s.User = "{not json";
    s.Region = "KR";
  });
  OrderedJson file = readJsonFile(path);
  EXPECT_FALSE(file.contains("user"));
  EXPECT_EQ(file["region"], "KR");
}

TEST(Store, GetReturnsAnIndependentCopy) {
  TempDir dir;
  auto store = Store::loadStore(dir.path("settings.json"));
  Settings copy = store->Get();
  copy.Regions.push_back("US");
  copy.Region = "US";
  EXPECT_TRUE(store->Get().Regions.empty());
  EXPECT_EQ(store->Get().Region, "");
}

TEST(Store, ConcurrentUpdatesAllLandAndTheFileIsAlwaysComplete) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  auto store = Store::loadStore(path);
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = readFile(path);
      if (!text || !parseOrderedJson(*text)) ++badReads;
    }
  });
  constexpr int kEach = 40;
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) store->Update([i](Settings& s) { s.Regions.push_back("a" + std::to_string(i)); });
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) store->Update([i](Settings& s) { s.RouteRegions.push_back("b" + std::to_string(i)); });
  });
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  Settings s = Store::loadStore(path)->Get();
  ASSERT_EQ(s.Regions.size(), static_cast<size_t>(kEach));
  ASSERT_EQ(s.RouteRegions.size(), static_cast<size_t>(kEach));
  EXPECT_EQ(s.Regions.back(), "a" + std::to_string(kEach - 1));
  EXPECT_EQ(s.RouteRegions.back(), "b" + std::to_string(kEach - 1));
}

TEST(Store, FailedSaveKeepsOldFileAndMemory) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  auto store = Store::loadStore(path);
  std::string before = readFile(path).value();
  // A file-size limit makes the write fail, even for root.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  store->Update([](Settings& s) { s.Region = "DE"; });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(readFile(path).value(), before);
  EXPECT_EQ(store->Get().Region, "DE");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});  // temporary removed
  store->Update([](Settings& s) { s.Tab = 1; });
  OrderedJson file = readJsonFile(path);
  EXPECT_EQ(file["region"], "DE");
  EXPECT_EQ(file["tab"], 1);
}

TEST(Store, PlainSecretsAreUpgradedAndNeverWrittenInClear) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  const std::string token = "plain-token-1234";
  const std::string password = "p@ss<word>&";
  OrderedJson old = {{"device_id", "device-0001"},
                     {"token", token},
                     {"upstream", {{"enabled", true}, {"host", "h"}, {"port", 3128}, {"password", password}}}};
  ASSERT_TRUE(writeFileAtomic(path, dumpJson(old)).ok());

  auto store = Store::loadStore(path);
  EXPECT_EQ(store->Get().Token, token);
  EXPECT_EQ(store->Get().Upstream.Password, password);

  store->Update([](Settings& s) { s.Tab = 2; });
  std::string text = readFile(path).value();
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
  OrderedJson file = parseOrderedJson(text).value();
  std::string storedToken = file["token"].get<std::string>();
  std::string storedPassword = file["upstream"]["password"].get<std::string>();
  EXPECT_EQ(unprotectSecret(storedToken), std::optional<std::string>(token));
  EXPECT_EQ(unprotectSecret(storedPassword), std::optional<std::string>(password));

  Settings again = Store::loadStore(path)->Get();
  EXPECT_EQ(again.Token, token);
  EXPECT_EQ(again.Upstream.Password, password);
}

TEST(Store, SecretsInANewFileAreProtectedAtTheFirstSave) {
  TempDir dir;
  std::string path = dir.path("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, R"({"token": "first-token", "upstream": {"password": "first-pw"}})").ok());
  auto store = Store::loadStore(path);  // no device id: saved at once
  std::string text = readFile(path).value();
  EXPECT_EQ(text.find("first-token"), std::string::npos);
  EXPECT_EQ(text.find("first-pw"), std::string::npos);
  EXPECT_EQ(store->Get().Token, "first-token");
}

TEST(Store, ValuesThatDoNotOpenAreTakenAsPlainText) {
  std::string sealed = protectSecret("real-secret");
  ASSERT_FALSE(sealed.empty());
  // Still valid Base64, but one byte of the box differs.
  std::string tampered = sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    std::string want;
  } cases[] = {
      {sealed, "real-secret"},
      {tampered, tampered},
      {"not base64!", "not base64!"},
      {"c2hvcnQ=", "c2hvcnQ="},  // Base64 of "short": too short to be a box
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path("settings.json");
    OrderedJson file = {{"device_id", "device-0001"}, {"token", c.stored}, {"upstream", {{"password", c.stored}}}};
    ASSERT_TRUE(writeFileAtomic(path, dumpJson(file)).ok());
    Settings s = Store::loadStore(path)->Get();
    EXPECT_EQ(s.Token, c.want) << c.stored;
    EXPECT_EQ(s.Upstream.Password, c.want) << c.stored;
  }
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(Store, TokenExpiry) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string token;
    std::string expires;
    std::string want;
  } cases[] = {
      {"", "", ""},
      {"tok", "", "tok"},
      {"tok", "not a time", "tok"},
      {"tok", "2026-13-01T00:00:00Z", "tok"},
      {"tok", rfc3339(now - std::chrono::seconds(1)), ""},
      {"tok", "2001-01-01T00:00:00+08:00", ""},
      {"tok", rfc3339(now + std::chrono::hours(1)), "tok"},
      {"tok", "2999-01-01T00:00:00.123-05:00", "tok"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = Store::loadStore(dir.path("settings.json"));
    store->Update([&](Settings& s) {
      s.Token = c.token;
      s.TokenExpires = c.expires;
    });
    EXPECT_EQ(store->Token(), c.want) << c.expires;
    // An expired token stays stored.
    EXPECT_EQ(store->Get().Token, c.token);
  }
}

TEST(Store, RouteHostTrimmedElseBuiltIn) {
  TempDir dir;
  auto store = Store::loadStore(dir.path("settings.json"));
  EXPECT_EQ(store->routeHost(), config::routeHost());
  store->Update([](Settings& s) { s.RouteHost = "  route.example.org \n"; });
  EXPECT_EQ(store->routeHost(), "route.example.org");
  store->Update([](Settings& s) { s.RouteHost = " \t "; });
  EXPECT_EQ(store->routeHost(), config::routeHost());
}

}  // namespace
}  // namespace velmo
