// JSON forms of the records kept in Settings. Readers take what has the right type and keep the
// defaults for the rest, so one hand-edited key never costs the others.
#include <climits>

#include "store/settings.h"
#include "store/settings_json_util.h"

namespace velmo {

// Null stands for both empty and unparsable text; a caller that must tell them apart has to look
// at `raw` itself, as putRaw does.
OrderedJson rawJsonValue(const RawJson& raw) {
  if (raw.empty()) return nullptr;
  auto v = parseOrderedJson(raw);
  return v ? *v : OrderedJson(nullptr);
}

// Null maps to empty text, the same empty text that rawJsonValue maps back to null, so an absent
// value survives a round trip.
RawJson rawJsonText(const OrderedJson& value) {
  if (value.is_null()) return {};
  return dumpJson(value, -1, false);
}

void readString(const OrderedJson& j, std::string_view key, std::string& out) {
  if (auto v = jsonString(j, key)) out = std::move(*v);
}

void readBool(const OrderedJson& j, std::string_view key, bool& out) {
  if (auto v = jsonBool(j, key)) out = *v;
}

// jsonInt yields a wider number, so the range is checked before narrowing: 3000000000 does not fit
// a 32-bit int and leaves `out` unchanged instead of wrapping.
void readInt(const OrderedJson& j, std::string_view key, int& out) {
  if (auto v = jsonInt(j, key); v && *v >= INT_MIN && *v <= INT_MAX) out = static_cast<int>(*v);
}

void readInt64(const OrderedJson& j, std::string_view key, int64_t& out) {
  if (auto v = jsonInt(j, key)) out = *v;
}

// An explicit null counts as a missing key and leaves `out` as it was, so it cannot be used to
// clear a value.
void readRaw(const OrderedJson& j, std::string_view key, RawJson& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = rawJsonText(*it);
}

// An array replaces the old list whole, so ["a", 1, "b"] gives a and b, and [] empties it. A value
// that is not an array changes nothing.
void readStringList(const OrderedJson& j, std::string_view key, std::vector<std::string>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (e.is_string()) list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

OrderedJson toJson(const BrowserBookmark& b) {
  OrderedJson j = OrderedJson::object();
  j["title"] = b.Title;
  j["url"] = b.URL;
  return j;
}

OrderedJson toJson(const Hy2Server& s) {
  OrderedJson j = OrderedJson::object();
  j["name"] = s.Name;
  j["region"] = s.Region;
  j["uri"] = s.URI;
  return j;
}

OrderedJson toJson(const FreeNode& n) {
  OrderedJson j = OrderedJson::object();
  // Written only when set, so that "never set" and false stay different after a reload.
  if (n.Enabled) j["enabled"] = *n.Enabled;
  j["id"] = n.ID;
  j["name"] = n.Name;
  j["region"] = n.Region;
  // An empty Out is written as null, which readRaw skips on loading, so it comes back empty.
  j["out"] = rawJsonValue(n.Out);
  return j;
}

OrderedJson toJson(const Upstream& u) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = u.Enabled;
  j["type"] = u.Type;
  j["host"] = u.Host;
  j["port"] = u.Port;
  j["username"] = u.Username;
  // The password goes in just as the record holds it. encodeSettingsFile overwrites this key with
  // the protected form, and any other caller that stores the result must do the same.
  j["password"] = u.Password;
  return j;
}

// Only a value that is not an object is refused. An object without known keys gives a record of
// defaults, and readList keeps it.
std::optional<BrowserBookmark> bookmarkFromJson(const OrderedJson& j) {
  if (!j.is_object()) return std::nullopt;
  BrowserBookmark b;
  readString(j, "title", b.Title);
  readString(j, "url", b.URL);
  return b;
}

std::optional<Hy2Server> hy2ServerFromJson(const OrderedJson& j) {
  if (!j.is_object()) return std::nullopt;
  Hy2Server s;
  readString(j, "name", s.Name);
  readString(j, "region", s.Region);
  readString(j, "uri", s.URI);
  return s;
}

std::optional<FreeNode> freeNodeFromJson(const OrderedJson& j) {
  if (!j.is_object()) return std::nullopt;
  FreeNode n;
  if (auto e = jsonBool(j, "enabled")) n.Enabled = *e;
  readString(j, "id", n.ID);
  readString(j, "name", n.Name);
  readString(j, "region", n.Region);
  readRaw(j, "out", n.Out);
  return n;
}

std::optional<Upstream> upstreamFromJson(const OrderedJson& j) {
  if (!j.is_object()) return std::nullopt;
  Upstream u;
  readBool(j, "enabled", u.Enabled);
  readString(j, "type", u.Type);
  readString(j, "host", u.Host);
  readInt(j, "port", u.Port);
  readString(j, "username", u.Username);
  // Still in its stored form here; decodeSettingsFile opens it afterwards.
  readString(j, "password", u.Password);
  return u;
}

}  // namespace velmo
