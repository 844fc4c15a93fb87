// The desktop window: a frameless GTK window around a WebKitGTK view that shows the embedded
// front end and carries bound calls and events between the page and the program.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/shell.h"
#include "common/embedded.h"
#include "common/result.h"

namespace velmo {

struct WindowOptions {
  std::string title = "Velmo";
  int width = 400;
  int height = 780;
  int minWidth = 380;
  int minHeight = 560;
  bool resizable = true;
  bool frameless = true;
  bool startHidden = false;
  // Light or dark: the GTK theme preference and the background colour of window and page.
  bool lightMode = false;
  // The web view's own data (storage, cache); created by WebKit when missing.
  std::string webviewDataDir;
  // The page's files, "index.html" at the top; served from memory.
  std::span<const embedded::File> assets;
  // For tests: told the address of every page file the page's scheme is asked for (not the
  // bridge's own requests), on the GTK thread.
  std::function<void(const std::string& uri)> served;
  // Dev builds: a CA file whose certificates the page's own requests (media, the route service)
  // accept at the given addresses, as the program's requests do. Empty in a release build.
  std::string extraCAFile;
  std::vector<std::string> extraCAAddresses;
  // The folder of the web process extension that runs the page's scripts without JavaScriptCore's
  // JIT (less memory); only this window's web process loads it. Empty: the page keeps the JIT.
  std::string pageProcessDir;
  // When set, the program is still being made as the window starts: `prepare` runs on a thread
  // of its own once the window is built and its page asked to load, while the page loads (its
  // web process starting, the loop turning); once it has returned, `settle` completes the title,
  // the theme and the hooks on the GTK thread, then the startup hook runs and the window shows.
  // The page's calls, its load events and hand-overs that came meanwhile are held and then reach
  // the hooks in order.
  std::function<void()> prepare;
  std::function<void(WindowOptions&, ShellHooks&)> settle;
};

// The background colour of each theme, RGBA.
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
Rgba themeBackground(bool light);

// The page-side half of the bridge: defines window.velmo before any script of the page runs.
const char* bridgeScript();

// The MIME type served for a front-end file name.
std::string mimeTypeFor(std::string_view path);

// Lifecycle hooks (startup, domReady, beforeClose, shutdown, secondInstance) and `call` run on
// the GTK thread and must return quickly; `call` answers through its `done` from any thread.
// ShellContext operations may be called from any thread.
class DesktopShell : public ShellContext {
 public:
  DesktopShell(WindowOptions options, ShellHooks hooks);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Opens the window and runs the GTK loop until the program quits. An error when there is no
  // display or the page cannot be set up; the loop never started then.
  Status run();

  // Another launch handed over: calls hooks.secondInstance on the GTK thread. Any thread.
  void secondInstance();

  void emit(const std::string& name, const OrderedJson& payload) override;
  void show() override;
  void hide() override;
  bool isMinimised() override;
  void minimise() override;
  bool isForeground() override;
  void setTitle(const std::string& title) override;
  void setTaskbarIcon(const std::string& path) override;
  void setCaptureExcluded(bool excluded) override;
  void setLightTheme(bool light) override;
  void setBackground(int r, int g, int b, int a) override;
  void quit() override;
  bool copyText(const std::string& text) override;
  bool openURL(const std::string& url) override;

  // For tests: runs `script` in the page and hands its result (as JSON text) or error to
  // `done`, on the GTK thread.
  void evaluateScript(const std::string& script,
                      std::function<void(bool ok, const std::string& result)> done);
  // For tests: how many times the page's web process has given its free heap back when asked.
  int pageHeapReleases();
  // For tests: the page's visible area as PNG bytes (empty when it cannot be taken), handed to
  // `done` on the GTK thread.
  void snapshotPng(std::function<void(std::string png)> done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmo
