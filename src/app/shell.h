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
  // True when one of the program's own toplevel windows is the active one.
  virtual bool isForeground() = 0;
  virtual void setTitle(const std::string& title) = 0;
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
