// The loopback shell: serves the embedded page to an ordinary browser on 127.0.0.1 and carries
// the bridge over HTTP. Used by tests and on machines without a display.
//
// Wire form:
//   `velmo --serve[=PORT]` prints one line "velmo: serving http://127.0.0.1:PORT/?token=TOKEN".
//   POST /bridge/call, header "X-Velmo-Token: TOKEN", body {"method": NAME, "args": [...]}
//     -> {"result": VALUE} or {"error": TEXT}
//   GET /bridge/events?token=TOKEN -> server-sent events, "event: NAME" + "data: JSON"
// Every request needs the token (query, header or the cookie set by the first page load), a
// Host of 127.0.0.1:PORT or localhost:PORT, the same Origin when one is sent, and a loopback
// peer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "app/shell.h"
#include "common/embedded.h"
#include "common/result.h"

namespace velmo {

struct ServerRequest;
class HttpExchange;

struct LoopbackOptions {
  int port = 0;  // 0: any free port
  bool startHidden = false;
  // The page's files, "index.html" at the top; empty means the embedded front end.
  std::span<const embedded::File> assets;
};

class LoopbackShell : public ShellContext {
 public:
  LoopbackShell(LoopbackOptions options, ShellHooks hooks);
  ~LoopbackShell() override;
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  // Listens on 127.0.0.1, starts serving and runs the startup hook.
  Status start();
  // Blocks until quit() (or requestStop()).
  void wait();
  // Runs the shutdown hook once and stops serving. Called by the destructor too.
  void close();
  // Async-signal-safe request to end wait().
  void requestStop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string address() const;

  bool visible() const { return visible_.load(); }
  std::string title() const;
  // The icon file last set for the window; there is no window to show it.
  std::string taskbarIcon() const;
  bool lightTheme() const { return light_.load(); }

  // ShellContext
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

  struct Impl;

 private:
  void handle(const ServerRequest& req, const std::shared_ptr<HttpExchange>& ex);
  void call(const std::string& body, const std::shared_ptr<HttpExchange>& ex);
  void openEvents(const std::shared_ptr<HttpExchange>& ex);
  // Tells the App's window watcher that what isMinimised / isForeground answer may have changed.
  void windowChanged();

  LoopbackOptions options_;
  ShellHooks hooks_;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  int port_ = 0;
  std::atomic<bool> visible_{true};
  std::atomic<bool> light_{false};
  std::atomic<bool> pageVisible_{true};
  std::atomic<bool> pageFocused_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::atomic<bool> stopRequested_{false};
  bool closed_ = false;
  std::string title_;
  std::string icon_;
};

// Runs the loopback shell until the program quits or receives SIGINT/SIGTERM; prints the
// address line on stdout. Returns the process exit status.
int runLoopbackShell(const LoopbackOptions& options, const ShellHooks& hooks);

// Whether a peer address (as the server reports it) belongs to this machine's loopback.
bool isLoopbackPeer(const std::string& address);

// The page-side half of the bridge for the loopback shell: defines window.velmo.
std::string loopbackBridgeScript(const std::string& token);

}  // namespace velmo
