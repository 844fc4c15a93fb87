// An App over a temporary data folder: the real store, the real tunnel driven by the scripted
// fake helper (tests/tunnel/fake), a recording shell context and an optional recording tray.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "app/app.h"
#include "common/files.h"
#include "store/store.h"
#include "test_support/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_fixture.h"

namespace velmo::testing {

struct Event {
  std::string name;
  OrderedJson payload;
};

// Records what the App asks of its window. Calls may come from several threads, so the lists and
// strings are written under mu while counters and flags are atomics. A test that reads a list or
// string directly has to take mu as well, unless nothing else can be running.
class FakeShell : public ShellContext {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override {
    std::lock_guard lock(mu);
    events.push_back({name, payload});
    cv.notify_all();
  }
  void show() override {
    ++shows;
    setMinimised(false);
  }
  void hide() override { ++hides; }
  bool isMinimised() override { return minimised.load(); }
  void minimise() override {
    ++minimises;
    setMinimised(true);
  }
  bool isForeground() override {
    // Counting the queries lets a test prove that the window watcher stays idle between reported
    // changes.
    ++foregroundLooks;
    return foreground.load();
  }
  // As a real shell does, a change is reported to the App's window watcher.
  void setMinimised(bool m) {
    // exchange returns the old value, so changed runs only on a real transition: minimising twice
    // reports once. It is called without mu held, which leaves the App free to call back into this
    // shell.
    if (minimised.exchange(m) != m && changed) changed();
  }
  void setForeground(bool f) {
    if (foreground.exchange(f) != f && changed) changed();
  }
  void setTitle(const std::string& t) override {
    std::lock_guard lock(mu);
    title = t;
  }
  void setTaskbarIcon(const std::string& path) override {
    std::lock_guard lock(mu);
    icons.push_back(path);
  }
  void setCaptureExcluded(bool excluded) override {
    std::lock_guard lock(mu);
    captureExcluded.push_back(excluded);
  }
  // The field starts at -1, so a test can tell "never called" from dark (0) and light (1).
  void setLightTheme(bool l) override { light = l ? 1 : 0; }
  void setBackground(int r, int g, int b, int a) override {
    std::lock_guard lock(mu);
    background = {r, g, b, a};
  }
  void quit() override {
    ++quits;
    cv.notify_all();
  }
  bool copyText(const std::string& text) override {
    std::lock_guard lock(mu);
    // The text is recorded even when clipboard is false and the call reports failure.
    copied = text;
    return clipboard;
  }
  bool openURL(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return true;
  }

  // Returns copies made under the lock, in the order they were emitted, so a caller can look
  // through them while other threads go on emitting.
  std::vector<Event> named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // The predicate runs without mu held, so it may call named(). Calling this with mu already
  // locked would deadlock such a predicate.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return eventually(pred, timeout);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::atomic<int> shows{0}, hides{0}, quits{0}, light{-1}, minimises{0}, foregroundLooks{0};
  std::function<void()> changed;
  std::atomic<bool> minimised{false}, foreground{true};
  std::string title, copied;
  std::vector<int> background;
  std::vector<std::string> opened;
  std::vector<std::string> icons;
  std::vector<bool> captureExcluded;
  bool clipboard = true;
};

class FakeTray : public Tray {
 public:
  void SetTip(const std::string& tip) override {
    std::lock_guard lock(mu);
    tips.push_back(tip);
  }
  void Notify(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu);
    notices.emplace_back(title, text);
  }
  void ApplyPrivacy() override { ++privacyApplied; }
  void Remove() override { ++removed; }

  std::vector<std::string> tipList() {
    std::lock_guard lock(mu);
    return tips;
  }
  std::vector<std::pair<std::string, std::string>> noticeList() {
    std::lock_guard lock(mu);
    return notices;
  }

  std::mutex mu;
  std::vector<std::string> tips;
  std::vector<std::pair<std::string, std::string>> notices;
  std::atomic<int> removed{0}, privacyApplied{0};
};

// The printed notice with a count of 1 is what takes the tunnel to "on". The same script without
// that line leaves it at "connecting". The final hang keeps the helper alive until it is stopped.
inline constexpr const char* kTunnelUp =
    "pid\nlisten\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\nhang\n";

// A test may first write settings, then calls build(), then startup() with the shell. The helper's
// script has to be in place before whatever starts a connection.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fakeHelperBytes().empty()) << fakeHelperPath();
    // Everything the program would touch in the user's folders stays in the temporary one.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                            "XDG_RUNTIME_DIR", "LOCALAPPDATA"}) {
      std::string p = dir.path(std::string("env-") + var);
      ASSERT_TRUE(makeDirs(p).ok());
      ::setenv(var, p.c_str(), 1);
    }
    // A closed port: the device check-in fails at once.
    ::setenv("VELMO_API_BASE", "https://127.0.0.1:9/", 1);
    paths = pathsIn(dir.path("Velmo"));
    ASSERT_TRUE(makeDirs(paths.tunnel).ok());
    ASSERT_TRUE(makeDirs(paths.bin).ok());
  }

  // Members are destroyed in reverse order, so shell would go before app. Shutting down and
  // releasing the App here keeps it from using a shell that is gone. Tests that reset app
  // themselves leave nothing to do.
  void TearDown() override {
    if (app) {
      app->shutdown();
      app.reset();
    }
  }

  // Builds the App; settings written before this are what it loads.
  void build(bool autostart = false, bool withTray = true) {
    // The store is read from the file again, so a test can load a store of its own, update it and
    // then call build(): the saved values are what the App sees.
    store = Store::loadStore(paths.settings);
    tunnel = Tunnel::newTunnel(paths, store);
    TunnelInputs in;
    in.psiphonPayload = fakeHelperBytes();
    in.nodePayload = fakeHelperBytes();
    in.baseConfig = R"({"SponsorId":"0000000000000000"})";
    in.serverList = "3132372e302e302e31";
    in.routeServerList = "aa\n";
    tunnel->setInputs(in);
    // Setting and restoring the proxy succeed without doing anything, so a connection in a test
    // leaves the desktop's proxy alone.
    tunnel->setProxySetter(ProxySetter{[](int, int) -> Status { return {}; },
                                       []() -> Status { return {}; }, [] { return false; }});
    app = std::make_shared<App>(paths, store, tunnel, autostart);
    // The shell outlives an App that a test shuts down and resets, so the callback looks at app
    // each time instead of holding on to one instance.
    shell.changed = [this] {
      if (app) app->windowChanged();
    };
    app->api = newAPIClient(store, tunnel);
    if (withTray) {
      // The closure shares the fixture's tray, so its records carry on when a test builds a second
      // App.
      app->startTray = [t = tray](App&) -> std::shared_ptr<Tray> { return t; };
    }
  }

  void script(const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(joinPath(paths.root, "fake-script"), text).ok());
  }
  // Launches are numbered from 1, each leaving its own file. launched(2) being false therefore
  // proves that no second helper was started.
  bool launched(int n) { return fileExists(joinPath(paths.root, "fake-helper.pid." + std::to_string(n))); }
  bool waitState(const std::string& state, std::chrono::milliseconds timeout = 15s) {
    return eventually([&] { return tunnel->Snapshot().state == state; }, timeout);
  }

  TempDir dir;
  Paths paths;
  std::shared_ptr<Store> store;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<App> app;
  FakeShell shell;
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
};

}  // namespace velmo::testing
