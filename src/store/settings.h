// The one persisted record of the program and its parts. Field names follow the stored keys
// (see settings_file.cpp for the file form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmo {

// A JSON value kept as received (its text); empty means "no value".
using RawJson = std::string;

struct BrowserBookmark {
  std::string Title;  // "title"
  std::string URL;    // "url"
  bool operator==(const BrowserBookmark&) const = default;
};

// One Hysteria2 or AnyTLS server as the backend lists it.
struct Hy2Server {
  std::string Name;    // "name"
  std::string Region;  // "region"
  std::string URI;     // "uri"
  bool operator==(const Hy2Server&) const = default;
};

// One free node as the backend lists it.
struct FreeNode {
  std::optional<bool> Enabled;  // "enabled", omitted when absent
  std::string ID;               // "id"
  std::string Name;             // "name"
  std::string Region;           // "region"
  RawJson Out;                  // "out", verbatim
  bool operator==(const FreeNode&) const = default;
};

// The user's upstream proxy for the tunnel helper.
struct Upstream {
  bool Enabled = false;      // "enabled"
  std::string Type = "http";  // "type": "http" or "socks5"
  std::string Host;          // "host"
  int Port = 0;              // "port"
  std::string Username;      // "username"
  std::string Password;      // "password" (protected on disk)
  bool operator==(const Upstream&) const = default;

  // Checks a normalised record; the error text is shown to the user as it is.
  Status validate() const;
  // "http://user:pass@host:port" or "socks5://…", user information escaped (RFC 3986).
  std::string URL() const;
};

struct Settings {
  std::string Language = "zh";
  bool Concealment = false;
  std::string PreviousDisguise;
  bool BrowserIntro = false;
  std::vector<BrowserBookmark> BrowserBookmarks;
  std::string DeviceID;
  std::string Token;
  std::string TokenExpires;
  RawJson User;
  std::string Region;
  std::vector<std::string> Regions;
  bool SystemProxy = true;
  bool AutoConnect = false;
  velmo::Upstream Upstream;
  int Tab = 0;
  bool TrayTipShown = false;
  bool LightMode = false;
  bool RequireLogin = false;
  std::string AnnouncementPopup;
  std::string KefuURL;
  std::string TunnelMode;
  bool ForceBackendMode = false;
  bool FreeForce = false;
  bool AutoDirect = false;
  std::string AutoDirectMode;
  std::string AutoOrder;
  std::string AutoProbeMode;
  std::string AutoProbeIP;
  std::string ClientIP;
  std::vector<Hy2Server> Hy2Servers;
  std::string RouteHost;
  std::string RouteNode;
  std::vector<std::string> RouteRegions;
  std::string Hy2Node;
  std::vector<velmo::FreeNode> FreeNodes;
  std::string FreeNode;
  RawJson UpdateLatest;
  int64_t UpdateSnoozeCode = 0;
  int64_t UpdateSnoozeUntil = 0;
  std::string LockSalt;
  std::string LockHash;
  std::string Disguise;

  // Mode resolution (src/modes/mode_resolution.cpp).
  std::vector<std::string> autoChain() const;
  std::string probeKey() const;
  std::string probedMode() const;
  std::string resolveMode() const;
};

// JSON forms of the records, keys in their documented order.
OrderedJson toJson(const BrowserBookmark& b);
OrderedJson toJson(const Hy2Server& s);
OrderedJson toJson(const FreeNode& n);
OrderedJson toJson(const Upstream& u);
// Readers: a key with the wrong type keeps its default; nullopt when `j` is not an object.
std::optional<BrowserBookmark> bookmarkFromJson(const OrderedJson& j);
std::optional<Hy2Server> hy2ServerFromJson(const OrderedJson& j);
std::optional<FreeNode> freeNodeFromJson(const OrderedJson& j);
std::optional<Upstream> upstreamFromJson(const OrderedJson& j);

}  // namespace velmo
