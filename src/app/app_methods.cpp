// Bound methods of the application shell: the first snapshot, the connect toggle and the
// window and preference methods.
#include <algorithm>
#include <mutex>

#include "api/api_client.h"
#include "app/app.h"
#include "common/build_config.h"
#include "common/log.h"
#include "store/store.h"
#include "sysint/autostart.h"
#include "sysint/device_info.h"
#include "sysint/korean.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  // For " a b " b is 1 and e is 3, so three characters from index 1 remain: "a b". Blank text has
  // no first character to find and returns early.
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

OrderedJson App::Init() {
  // Benchmarks time the start-up by this line.
  static std::once_flag firstInit;
  // Init may run again in the same process; only the first call writes the line.
  std::call_once(firstInit, [] { logLine("app: page initialised"); });
  const Settings s = store->Get();
  OrderedJson user = nullptr;
  // The page gets a null user unless there is a token and a stored record that parses, the same
  // two conditions loggedIn() tests before parsing.
  if (!store->Token().empty() && !s.User.empty()) {
    if (auto parsed = parseOrderedJson(s.User)) user = std::move(*parsed);
  }
  OrderedJson info = OrderedJson::object();
  info["language"] = s.Language;
  info["version"] = build::kVersion;
  info["build"] = build::kBuild;
  info["api_base"] = api ? api->apiBase() : withoutTrailingSlashes(config::apiBase());
  info["device_id"] = s.DeviceID;
  info["os"] = windowsVersion();
  info["user"] = std::move(user);
  info["vpn"] = toJson(tunnel->Snapshot());
  info["auto_connect"] = s.AutoConnect;
  info["auto_start"] = autoStartEnabled();
  // The page fills its upstream form from this, password included.
  info["upstream"] = toJson(s.Upstream);
  info["tab"] = s.Tab;
  info["light_mode"] = s.LightMode;
  info["config"] = configInfo();
  info["update"] = updateCache();
  info["visible"] = !hidden.load();
  info["lock"] = LockStatus();
  info["disguise"] = DisguiseCurrent();
  return info;
}

bool App::Toggle() {
  // The login gate applies only to a start from "off"; in any other state the toggle goes through,
  // so a running tunnel can still be stopped while login is required.
  if (tunnel->Snapshot().state == "off" && loginBlocked()) return false;
  auto t = tunnel;
  go([t] { t->Toggle(); });
  return true;
}

void App::SetAutoConnect(bool on) {
  store->Update([on](Settings& s) { s.AutoConnect = on; });
}

void App::SaveTab(int tab) {
  // Tabs 0 to 2 are stored; any other number leaves the saved tab as it was.
  if (tab < 0 || tab > 2) return;
  store->Update([tab](Settings& s) { s.Tab = tab; });
}

void App::SetLightMode(bool light) {
  // Stored before the shell is looked up, so the choice is kept even when there is no window to
  // repaint.
  store->Update([light](Settings& s) { s.LightMode = light; });
  ShellContext* c = ctx.load();
  if (!c) return;
  c->setLightTheme(light);
  if (light) {
    c->setBackground(243, 244, 250, 255);
  } else {
    c->setBackground(5, 7, 8, 255);
  }
}

Status App::SetUpstream(Upstream u) {
  std::string type = trimSpace(u.Type);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  u.Type = type;
  u.Host = trimSpace(u.Host);
  // Checks the trimmed, lower-cased form before anything is stored; a refusal leaves both settings
  // and tunnel untouched.
  if (Status st = u.validate(); !st.ok()) return st;
  Upstream old;
  store->Update([&](Settings& s) {
    // Read in the same update that overwrites it, so the comparison below is with the value this
    // call replaced.
    old = s.Upstream;
    s.Upstream = u;
  });
  // Saving an unchanged form does not restart the tunnel.
  if (old == u) return {};
  auto t = tunnel;
  go([t] { t->Restart(); });
  return {};
}

bool App::CopyText(const std::string& text) {
  ShellContext* c = ctx.load();
  return c && c->copyText(text);
}

bool App::OpenURL(const std::string& url) {
  auto target = normaliseOpenURL(url);
  if (!target) return false;
  ShellContext* c = ctx.load();
  if (!c) return false;
  return c->openURL(*target);
}

Status App::SetLanguage(const std::string& code) {
  if (code != "zh" && code != "ko") return makeError("不支持的语言");
  store->Update([&code](Settings& s) { s.Language = code; });
  if (ShellContext* c = ctx.load()) {
    // localize() reads the language back from the store, so the update above has to come first.
    c->setTitle(localize(disguiseLabel()));
    emit("language", code);
  }
  return {};
}

std::string App::localize(const std::string& text) {
  return localizeText(store->Get().Language, text);
}

Status App::SetAutoStart(bool on) { return setAutoStart(on); }

void App::SetSystemProxy(bool on) {
  auto t = tunnel;
  go([t, on] { t->SetSystemProxy(on); });
}

void App::SelectRegion(const std::string& code) {
  auto t = tunnel;
  // The code is captured by copy, since the task may run after the caller's string is gone; the
  // shared pointer likewise keeps the tunnel alive for it.
  go([t, code] { t->SelectRegion(code); });
}

void App::SelectHy2Node(const std::string& key) {
  auto t = tunnel;
  go([t, key] { t->SelectHy2Node(key); });
}

void App::SelectRouteNode(const std::string& region, const std::string& node) {
  auto t = tunnel;
  go([t, region, node] { t->SelectRouteNode(region, node); });
}

}  // namespace velmo
