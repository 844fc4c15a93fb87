// The one object the page talks to. It owns the settings store, the tunnel, the backend client
// and the tray, answers the shell's lifecycle callbacks and turns the tunnel's callbacks into
// events for the page and texts for the tray.
//
// Bound methods are called on bridge worker threads, several at a time; long work runs in
// background tasks owned by the App and joined at shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/app_tasks.h"
#include "app/shell.h"
#include "browser/browser_window.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/json.h"
#include "common/result.h"
#include "modes/race.h"
#include "store/paths.h"
#include "store/settings.h"
#include "tray/tray.h"
#include "tray/tray_handler.h"
#include "tray/tray_model.h"

namespace velmo {

class Store;
class Tunnel;
struct VPNSnapshot;
class apiClient;
class latencyMonitor;

class App {
 public:
  App(const Paths& paths, std::shared_ptr<Store> store, std::shared_ptr<Tunnel> tunnel,
      bool autostart);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- fields ----
  // Set by startup; every window or event operation is skipped while it is empty.
  std::atomic<ShellContext*> ctx{nullptr};
  const Paths paths;
  const std::shared_ptr<Store> store;
  const std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<apiClient> api;
  std::shared_ptr<latencyMonitor> latency;
  // Time for the latency refresh throttle.
  std::shared_ptr<Clock> latencyClock = Clock::real();
  const bool autostart;
  std::atomic<bool> quitting{false};
  std::atomic<bool> hidden{false};
  std::atomic<bool> locked{false};
  std::atomic<bool> connectGrace{false};
  std::once_flag watchOnce;
  std::once_flag systemRestored;

  // Creates the tray at start-up; empty (or returning null) means the program runs without one.
  std::function<std::shared_ptr<Tray>(App&)> startTray;

  // ---- lifecycle (called by the shell) ----
  // Puts back the desktop proxy a run left set without its restore, and refreshes the autostart
  // entry's command; once per process, before the tunnel can start. Any thread; startup() does
  // it when nothing did before.
  void restoreSystemState();
  void startup(ShellContext* c);
  void domReady();
  bool beforeClose();
  void shutdown();

  // ---- window ----
  void showWindow();
  void setHidden(bool h);
  bool windowVisible();
  // Runs until the App shuts down; started once by domReady. It sleeps until the shell reports a
  // change and then looks on its 200 ms beat, so a window nobody touches costs no wake-ups.
  void watchWindow();
  // The shell's report (any thread) that the window's focus or minimised state may have changed.
  void windowChanged();
  // Locks the app when a PIN exists and tells an attached page ("concealment").
  void lockOnHide();

  // ---- bound methods of the application shell ----
  OrderedJson Init();
  bool Toggle();
  void HideToTray();
  void Quit();
  void SetAutoConnect(bool on);
  void SaveTab(int tab);
  void SetLightMode(bool light);
  Status SetUpstream(Upstream u);
  bool CopyText(const std::string& text);
  bool OpenURL(const std::string& url);
  Status SetLanguage(const std::string& code);
  Status SetAutoStart(bool on);
  void SetSystemProxy(bool on);
  // Target selection: the tunnel follows in a background task.
  void SelectRegion(const std::string& code);
  void SelectHy2Node(const std::string& key);
  void SelectRouteNode(const std::string& region, const std::string& node);
  // Auto mode: races each mode of the fallback chain, remembers the first reachable one for
  // this network and selects its starting point; empty text when nothing answered.
  std::string ProbeAuto();
  std::vector<RaceTarget> psiphonTargets();
  std::string raceNodes(const std::string& mode);
  std::string raceFreeNodes();
  std::string localize(const std::string& text);

  // ---- free-node latency (src/app/app_latency.cpp) ----
  void initializeLatency();
  void requestFreeLatency(bool force);
  // Every minute until shutdown: an unforced request.
  void watchFreeLatency();
  OrderedJson GetFreeNodeLatency();

  // ---- app lock (src/app/app_privacy.cpp) ----
  OrderedJson LockStatus();
  bool lockEnabled();
  Status SetLockPin(const std::string& pin);
  // True, and the app unlocked, when `pin` is the stored PIN.
  bool VerifyLockPin(const std::string& pin);
  // Switches concealment off, then removes the PIN.
  Status DisableLock();

  // ---- disguise and concealment (src/app/app_disguise.cpp) ----
  // The active disguise key: Settings.Disguise, or "default" when empty.
  std::string DisguiseCurrent();
  // The window title for the active disguise.
  std::string disguiseLabel();
  OrderedJson DisguiseList();
  Status ApplyDisguise(const std::string& key);
  // Title, window icon, launchers and the setting for `key` (anything unknown is "default").
  void applyDisguise(const std::string& key);
  OrderedJson ConcealmentStatus();
  // The status, or a refusal.
  Result<OrderedJson> SetConcealment(bool enable);
  // The first step once the page is ready: the look the settings ask for.
  void startupDisguise();
  // The icon a launcher of `key` shows.
  std::string shortcutIconLocation(const std::string& key) const;

  // ---- backend subsystem (defined in src/api/app_*.cpp) ----
  OrderedJson configInfo();
  bool loggedIn();
  bool loginBlocked();
  Result<OrderedJson> RefreshConfig();
  OrderedJson AllowConnectBeforeLogin();
  Result<OrderedJson> API(const std::string& method, const std::string& path,
                          const std::string& body, bool auth);
  Result<OrderedJson> CheckVersion();
  OrderedJson SnoozeUpdate(int64_t code);
  Result<OrderedJson> Apps();
  OrderedJson updateCache();

  // ---- the tray's handler (src/app/app_tray.cpp) ----
  // Shuts the tunnel down before the session ends; returns when the proxy is back.
  void trayEndSession();
  void trayQuit();
  void trayShow();
  std::string trayState();
  // The tray menu's connection entry.
  void trayToggle();
  // This App as the tray sees it: every operation above, the concealment setting, the icon files
  // and the App's background tasks.
  trayHandler handlerForTray();

  // ---- disguise icons (src/app/app_icons.cpp) ----
  // The data folder's "icons".
  std::string iconsDir() const;
  // The icon file of a disguise key; a key that is not a disguise gives the application's own.
  std::string winIconPath(const std::string& key) const;
  // Writes every disguise icon into iconsDir, replacing what is there; failures are logged.
  void extractDisguiseIcons();

  // ---- private browser (src/app/app_browser.cpp) ----
  // 1 while a browser run is in progress.
  std::atomic<int> browserRunning{0};
  // Runs one whole browser window and returns when it has closed; installed by desktop
  // start-up. Empty (the loopback shell has no window of its own): no browser.
  std::function<Status(App&)> runBrowser;
  bool PrivateBrowserIntro();
  Status OpenPrivateBrowser();
  Status runPrivateBrowser();
  // This App as a browser run sees it.
  browserHandler handlerForBrowser();

  // ---- helpers ----
  // Sends an event to the page; skipped before startup.
  void emit(const std::string& name, const OrderedJson& payload);
  // Starts a background task owned by the App (joined at shutdown).
  void go(std::function<void()> task);
  std::shared_ptr<Tray> trayRef();
  // Ends with shutdown; background loops wait on it.
  const ContextPtr& life() const { return life_; }

 private:
  void onTunnelState(const VPNSnapshot& snap);
  void onTunnelError(const std::string& message);
  // Callbacks installed into the tunnel and the backend client may fire from their threads
  // after the App has shut down; they run only while this says alive.
  struct Liveness {
    std::shared_mutex mu;
    bool alive = true;
  };
  template <class F>
  auto guarded(F f);
  void cutCallbacks();
  // Sleeps until windowChanged() moves the count past `seen` (then takes the new count) or the
  // App ends (false).
  bool waitWindowChange(std::uint32_t& seen);
  void endLife();

  mutable std::mutex trayMu_;
  std::shared_ptr<Tray> tray_;
  ContextPtr life_ = Context::background();
  std::atomic<std::uint32_t> windowChanges_{0};  // the word the watcher sleeps on
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  TaskGroup tasks_;
};

// Builds the App: loads the settings, builds the tunnel and the backend client; the window starts
// hidden exactly when started by autostart.
std::shared_ptr<App> newApp(const Paths& paths, bool autostart);

// The address OpenURL would open, or nullopt when it is not an http(s) address with a host.
std::optional<std::string> normaliseOpenURL(const std::string& url);

}  // namespace velmo
