/*
 * Turns Settings into the text of the settings file and back. Encoding adds keys to an ordered
 * object one statement at a time, so the order of the statements is the order in the file.
 * Decoding starts from a default Settings and overwrites a field only when its key holds a usable
 * value, which is why encoding may leave out empty ones. The token and the upstream password go
 * through protectSecret on the way out and openStored on the way in. Key names are spelled out in
 * both directions and must stay identical.
 */
#include "store/settings_file.h"

#include "common/log.h"
#include "store/protect.h"
#include "store/settings_json_util.h"

namespace velmo {

namespace {

// The toJson overload is picked by T, so a new record type needs its own overload before putList
// can write it.
template <class T>
OrderedJson listJson(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& item : items) a.push_back(toJson(item));
  return a;
}

// Leaves `out` alone when the key is missing or not an array. Otherwise the list is built apart
// and replaces `out` whole, without the elements `read` rejects: for bookmarks, [{"title":"a"}, 5]
// gives one record, and [] gives an empty list.
template <class T, class Reader>
void readList(const OrderedJson& j, std::string_view key, std::vector<T>& out, Reader read) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  std::vector<T> list;
  for (const auto& e : *it) {
    if (auto item = read(e)) list.push_back(std::move(*item));
  }
  out = std::move(list);
}

void putString(OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// A false value leaves no key, so it comes back as the field's default. Use this only for fields
// whose default is false; the others are assigned directly so that false is written too.
void putBool(OrderedJson& o, const char* key, bool v) {
  if (v) o[key] = true;
}
// Zero is left out and reads back as the default, by the same rule as putBool.
void putInt64(OrderedJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
template <class T>
void putList(OrderedJson& o, const char* key, const std::vector<T>& v) {
  if (!v.empty()) o[key] = listJson(v);
}
void putStrings(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
void putRaw(OrderedJson& o, const char* key, const RawJson& raw) {
  if (raw.empty()) return;
  OrderedJson v = rawJsonValue(raw);
  // A value that is not JSON is dropped alone rather than failing the whole save.
  if (v.is_null()) {
    // rawJsonValue gives null both for the text "null" and for text that does not parse; comparing
    // the raw text keeps a plain null out of the log.
    if (raw != "null") logf("settings: dropping invalid JSON under \"%s\"", key);
    return;
  }
  o[key] = std::move(v);
}

// Falls back to the stored text when it does not open, so a token or password typed in by hand
// works. The next save then passes it through protectSecret.
std::string openStored(const std::string& stored) {
  if (stored.empty()) return stored;
  if (auto plain = unprotectSecret(stored)) return *plain;
  return stored;
}

}  // namespace

std::optional<std::string> encodeSettingsFile(const Settings& s) {
  OrderedJson o = OrderedJson::object();
  o["language"] = s.Language;
  putBool(o, "concealment", s.Concealment);
  putString(o, "previous_disguise", s.PreviousDisguise);
  putBool(o, "browser_intro", s.BrowserIntro);
  putList(o, "browser_bookmarks", s.BrowserBookmarks);
  o["device_id"] = s.DeviceID;
  // putString tests the result of protectSecret, not the token itself, so the key is left out only
  // when that result is empty.
  putString(o, "token", protectSecret(s.Token));
  putString(o, "token_expires_at", s.TokenExpires);
  putRaw(o, "user", s.User);
  o["region"] = s.Region;
  putStrings(o, "regions", s.Regions);
  o["system_proxy"] = s.SystemProxy;
  o["auto_connect"] = s.AutoConnect;
  OrderedJson upstream = toJson(s.Upstream);
  // toJson has just put the plain password under this key. It must be replaced before the object
  // is moved into the file object, or the password would be written as it is.
  upstream["password"] = protectSecret(s.Upstream.Password);
  o["upstream"] = std::move(upstream);
  o["tab"] = s.Tab;
  o["tray_tip_shown"] = s.TrayTipShown;
  putBool(o, "light_mode", s.LightMode);
  putBool(o, "require_login", s.RequireLogin);
  putString(o, "announcement_popup", s.AnnouncementPopup);
  putString(o, "kefu_url", s.KefuURL);
  putString(o, "tunnel_mode", s.TunnelMode);
  putBool(o, "force_backend_mode", s.ForceBackendMode);
  putBool(o, "free_force", s.FreeForce);
  putBool(o, "auto_direct", s.AutoDirect);
  putString(o, "auto_direct_mode", s.AutoDirectMode);
  putString(o, "auto_order", s.AutoOrder);
  putString(o, "auto_probe_mode", s.AutoProbeMode);
  putString(o, "auto_probe_ip", s.AutoProbeIP);
  putString(o, "client_ip", s.ClientIP);
  putList(o, "hy2_servers", s.Hy2Servers);
  putString(o, "route_host", s.RouteHost);
  putString(o, "route_node", s.RouteNode);
  putStrings(o, "route_regions", s.RouteRegions);
  putString(o, "hy2_node", s.Hy2Node);
  putList(o, "free_nodes", s.FreeNodes);
  putString(o, "free_node", s.FreeNode);
  putRaw(o, "update_latest", s.UpdateLatest);
  putInt64(o, "update_snooze_code", s.UpdateSnoozeCode);
  putInt64(o, "update_snooze_until", s.UpdateSnoozeUntil);
  putString(o, "lock_salt", s.LockSalt);
  putString(o, "lock_hash", s.LockHash);
  putString(o, "disguise", s.Disguise);
  std::string text = dumpJson(o, 2, true);
  // Even an object with no keys dumps as "{}", so empty text can only mean that dumping failed.
  if (text.empty()) return std::nullopt;
  return text;
}

Settings decodeSettingsFile(const OrderedJson& j) {
  Settings s;
  // Anything but an object gives pure defaults; the key lookups below rely on this check.
  if (!j.is_object()) return s;
  readString(j, "language", s.Language);
  readBool(j, "concealment", s.Concealment);
  readString(j, "previous_disguise", s.PreviousDisguise);
  readBool(j, "browser_intro", s.BrowserIntro);
  readList(j, "browser_bookmarks", s.BrowserBookmarks, bookmarkFromJson);
  readString(j, "device_id", s.DeviceID);
  readString(j, "token", s.Token);
  // Opened only after readString has filled the field; a missing token leaves the default here,
  // and openStored returns an empty one unchanged.
  s.Token = openStored(s.Token);
  readString(j, "token_expires_at", s.TokenExpires);
  readRaw(j, "user", s.User);
  readString(j, "region", s.Region);
  readStringList(j, "regions", s.Regions);
  readBool(j, "system_proxy", s.SystemProxy);
  readBool(j, "auto_connect", s.AutoConnect);
  if (auto it = j.find("upstream"); it != j.end()) {
    if (auto u = upstreamFromJson(*it)) {
      // The record is replaced whole, so keys missing inside "upstream" take the defaults of
      // Upstream. If the value is not an object, s.Upstream stays as it was and nothing is opened.
      s.Upstream = std::move(*u);
      s.Upstream.Password = openStored(s.Upstream.Password);
    }
  }
  readInt(j, "tab", s.Tab);
  readBool(j, "tray_tip_shown", s.TrayTipShown);
  readBool(j, "light_mode", s.LightMode);
  readBool(j, "require_login", s.RequireLogin);
  readString(j, "announcement_popup", s.AnnouncementPopup);
  readString(j, "kefu_url", s.KefuURL);
  readString(j, "tunnel_mode", s.TunnelMode);
  readBool(j, "force_backend_mode", s.ForceBackendMode);
  readBool(j, "free_force", s.FreeForce);
  readBool(j, "auto_direct", s.AutoDirect);
  readString(j, "auto_direct_mode", s.AutoDirectMode);
  readString(j, "auto_order", s.AutoOrder);
  readString(j, "auto_probe_mode", s.AutoProbeMode);
  readString(j, "auto_probe_ip", s.AutoProbeIP);
  readString(j, "client_ip", s.ClientIP);
  readList(j, "hy2_servers", s.Hy2Servers, hy2ServerFromJson);
  readString(j, "route_host", s.RouteHost);
  readString(j, "route_node", s.RouteNode);
  readStringList(j, "route_regions", s.RouteRegions);
  readString(j, "hy2_node", s.Hy2Node);
  readList(j, "free_nodes", s.FreeNodes, freeNodeFromJson);
  readString(j, "free_node", s.FreeNode);
  readRaw(j, "update_latest", s.UpdateLatest);
  readInt64(j, "update_snooze_code", s.UpdateSnoozeCode);
  readInt64(j, "update_snooze_until", s.UpdateSnoozeUntil);
  readString(j, "lock_salt", s.LockSalt);
  readString(j, "lock_hash", s.LockHash);
  readString(j, "disguise", s.Disguise);
  return s;
}

}  // namespace velmo
