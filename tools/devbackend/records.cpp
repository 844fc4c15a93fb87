#include "records.h"

#include <ctime>

#include "accounts.h"

namespace devbackend {

using velmo::OrderedJson;

velmo::Status Records::createSchema() {
  return db_.script(R"(
    CREATE TABLE IF NOT EXISTS devices (
      device_id TEXT PRIMARY KEY,
      platform TEXT NOT NULL, app_version TEXT NOT NULL, brand TEXT NOT NULL,
      model TEXT NOT NULL, os_version TEXT NOT NULL, locale TEXT NOT NULL,
      checkins INTEGER NOT NULL DEFAULT 1, last_seen TEXT NOT NULL);
    CREATE TABLE IF NOT EXISTS google_reports (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      device_id TEXT NOT NULL, ok INTEGER NOT NULL, created_at TEXT NOT NULL);
    CREATE TABLE IF NOT EXISTS feedback (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      user_id INTEGER, content TEXT NOT NULL, contact TEXT NOT NULL,
      app_version TEXT NOT NULL, device TEXT NOT NULL, created_at TEXT NOT NULL);
    CREATE TABLE IF NOT EXISTS announcements (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      title TEXT NOT NULL, content TEXT NOT NULL, created_at TEXT NOT NULL,
      media_type TEXT NOT NULL DEFAULT '', media_url TEXT NOT NULL DEFAULT '',
      autoplay INTEGER NOT NULL DEFAULT 0);
  )");
}

velmo::Status Records::seedAnnouncements(bool demo) {
  auto rows = db_.query("SELECT COUNT(*) FROM announcements");
  if (!rows) return velmo::makeError(rows.error());
  if (asInt(rows->front()[0]) > 0) return {};
  int64_t now = time(nullptr);
  struct Seed {
    const char* title;
    const char* content;
    int64_t age;
    const char* type;
    const char* url;
    int64_t autoplay;
  };
  const Seed seeds[] = {
      {"欢迎使用 Velmo", "感谢使用 Velmo。连接后即可畅享自由网络，如遇问题请在“我的”页面提交反馈。",
       3 * 86400, "image", "/media/welcome.svg", 0},
      {"新功能：私密浏览", "私密浏览窗口的所有页面都经由隧道访问，关闭后不留痕迹。", 2 * 86400,
       "video", "/media/private-browser.webm", 1},
      {demo ? "演示环境" : "线路维护通知",
       demo ? "这是本地演示后台发布的公告，内容仅用于开发与测试。"
            : "部分线路将于本周末进行例行维护，期间可能短暂断开，请稍后重连。",
       3600, "", "", 0},
  };
  for (const Seed& s : seeds) {
    auto r = db_.exec(
        "INSERT INTO announcements (title, content, created_at, media_type, media_url, autoplay) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {std::string(s.title), std::string(s.content), rfc3339(now - s.age), std::string(s.type),
         std::string(s.url), s.autoplay});
    if (!r) return velmo::makeError(r.error());
  }
  return {};
}

velmo::Status Records::checkIn(const OrderedJson& d) {
  auto field = [&](const char* key) { return velmo::jsonString(d, key).value_or(""); };
  auto r = db_.exec(
      "INSERT INTO devices (device_id, platform, app_version, brand, model, os_version, locale, "
      "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(device_id) DO UPDATE SET "
      "platform = excluded.platform, app_version = excluded.app_version, brand = excluded.brand, "
      "model = excluded.model, os_version = excluded.os_version, locale = excluded.locale, "
      "checkins = checkins + 1, last_seen = excluded.last_seen",
      {field("device_id"), field("platform"), field("app_version"), field("brand"), field("model"),
       field("os_version"), field("locale"), rfc3339(time(nullptr))});
  if (!r) return velmo::makeError(r.error());
  return {};
}

velmo::Status Records::googleReport(const std::string& deviceId, bool ok) {
  auto r = db_.exec("INSERT INTO google_reports (device_id, ok, created_at) VALUES (?, ?, ?)",
                    {deviceId, static_cast<int64_t>(ok), rfc3339(time(nullptr))});
  if (!r) return velmo::makeError(r.error());
  return {};
}

velmo::Status Records::feedback(int64_t userId, const std::string& content,
                                const std::string& contact, const std::string& appVersion,
                                const std::string& device) {
  SqlValue user = userId > 0 ? SqlValue(userId) : SqlValue(nullptr);
  auto r = db_.exec(
      "INSERT INTO feedback (user_id, content, contact, app_version, device, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {user, content, contact, appVersion, device, rfc3339(time(nullptr))});
  if (!r) return velmo::makeError(r.error());
  return {};
}

OrderedJson Records::announcements() {
  OrderedJson list = OrderedJson::array();
  auto rows = db_.query(
      "SELECT title, content, created_at, media_type, media_url, autoplay FROM announcements "
      "ORDER BY created_at DESC, id DESC");
  if (!rows) return list;
  for (const auto& r : *rows) {
    OrderedJson a = {{"title", asText(r[0])}, {"content", asText(r[1])}, {"created_at", asText(r[2])}};
    if (!asText(r[3]).empty()) {
      a["media_type"] = asText(r[3]);
      a["media_url"] = asText(r[4]);
      if (asText(r[3]) == "video") a["autoplay"] = asInt(r[5]) != 0;
    }
    list.push_back(std::move(a));
  }
  return list;
}

OrderedJson Records::devices() {
  OrderedJson list = OrderedJson::array();
  auto rows = db_.query(
      "SELECT device_id, platform, app_version, brand, model, os_version, locale, checkins "
      "FROM devices ORDER BY device_id");
  if (!rows) return list;
  for (const auto& r : *rows) {
    list.push_back({{"device_id", asText(r[0])}, {"platform", asText(r[1])},
                    {"app_version", asText(r[2])}, {"brand", asText(r[3])}, {"model", asText(r[4])},
                    {"os_version", asText(r[5])}, {"locale", asText(r[6])},
                    {"checkins", asInt(r[7])}});
  }
  return list;
}

OrderedJson Records::googleReports() {
  OrderedJson list = OrderedJson::array();
  auto rows = db_.query("SELECT device_id, ok FROM google_reports ORDER BY id");
  if (!rows) return list;
  for (const auto& r : *rows) list.push_back({{"device_id", asText(r[0])}, {"ok", asInt(r[1]) != 0}});
  return list;
}

OrderedJson Records::feedbackList() {
  OrderedJson list = OrderedJson::array();
  auto rows = db_.query("SELECT user_id, content, contact, app_version, device FROM feedback ORDER BY id");
  if (!rows) return list;
  for (const auto& r : *rows) {
    OrderedJson user = std::holds_alternative<std::nullptr_t>(r[0]) ? OrderedJson(nullptr)
                                                                    : OrderedJson(asInt(r[0]));
    list.push_back({{"user_id", user}, {"content", asText(r[1])}, {"contact", asText(r[2])},
                    {"app_version", asText(r[3])}, {"device", asText(r[4])}});
  }
  return list;
}

}  // namespace devbackend
