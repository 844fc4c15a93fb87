// What the App needs from the shell that carries the page: the desktop window (GTK + WebKitGTK)
// or the loopback shell that serves the page to a browser. Every operation may be called from
// any thread; implementations marshal to their UI thread themselves.
#pragma once

#include <string>

#include "common/json.h"

namespace velmo {

class ShellContext {
 public:
  virtual ~ShellContext() = default;

  // Queues a named event with one JSON payload to the page, in call order.
  virtual void emit(const std::string& name, const OrderedJson& payload) = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool isMinimised() = 0;
  // Iconifies the main window (the private browser's minimise button ends there).
  virtual void minimise() = 0;
  // True when one of the program's own toplevel windows is the active one.
  virtual bool isForeground() = 0;
  virtual void setTitle(const std::string& title) = 0;
  // The window's icon from an image file, at its own size and at 32×32; nothing for an empty
  // path, a missing file or no window.
  virtual void setTaskbarIcon(const std::string& path) = 0;
  // Keeps the window out of screen captures where the desktop allows it.
  virtual void setCaptureExcluded(bool excluded) = 0;
  virtual void setLightTheme(bool light) = 0;
  virtual void setBackground(int r, int g, int b, int a) = 0;
  // Ends the shell's loop; the shell then runs beforeClose (which returns false once quitting)
  // and shutdown.
  virtual void quit() = 0;
  virtual bool copyText(const std::string& text) = 0;
  // Opens an http(s) address in the user's default browser.
  virtual bool openURL(const std::string& url) = 0;
};

}  // namespace velmo

#include <functional>

namespace velmo {

// The answer to one bound call: a JSON value, or an error whose text the page's promise
// rejects with.
struct BridgeReply {
  bool ok = true;
  OrderedJson value;  // null when the method returns nothing
  std::string error;
};

// What a shell calls back. Every hook may be empty. `call` is invoked for each bound call from
// the page (method name, JSON array of arguments); the handler answers through `done`, from any
// thread, exactly once; the shell delivers the answer to the page on its own thread.
struct ShellHooks {
  std::function<void(ShellContext*)> startup;  // before the page reaches any other hook
  std::function<void()> domReady;              // after every page load
  std::function<bool()> beforeClose;           // true keeps the window open
  std::function<void()> shutdown;              // once, at the end
  std::function<void()> secondInstance;        // another launch handed over to this one
  // Any thread: whether one of the program's windows is active, or the window minimised, may
  // have changed. The window watcher looks only after this.
  std::function<void()> windowChanged;
  std::function<void(const std::string& method, const OrderedJson& args,
                     std::function<void(BridgeReply)> done)>
      call;
};

}  // namespace velmo
