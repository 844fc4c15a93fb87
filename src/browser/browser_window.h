// One private browser run: a window of its own with tabs whose pages go only through the
// tunnel's local HTTP port, keep nothing and close when the tunnel drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"

namespace velmo {

class Store;
struct VPNSnapshot;

// What a run needs from its owner.
struct browserHandler {
  std::shared_ptr<Store> store;    // bookmarks and the language
  std::function<VPNSnapshot()> snapshot;  // the tunnel's state and local HTTP port
  std::function<bool()> quitting;
  std::function<void()> showMain;      // show the main window and bring it forward
  std::function<void()> lockOnHide;    // lock the application when a PIN is set
  std::function<void()> minimiseMain;  // iconify the main window
  std::string profileRoot;             // the data folder, where the run's profile goes
  std::string home;                    // home page
  std::string search;                  // search prefix ending in "?q="
  ContextPtr life;                     // ends when the application shuts down
  // Called with the run's WebKitWebContext before its first tab; tests trust a test CA here.
  std::function<void(void* webContext)> prepareContext;
};

// Messages another thread may post to the running window.
enum BrowserMessage : int {
  kBrowserBringForward = 1,  // restore, raise, show the active tab
  kBrowserOpenQueued = 2,    // open the next queued new-window address
};

// The current run as other threads see it.
struct nativeBrowserSession {
  // Posts a message to the window's loop; safe from any thread.
  std::function<void(int message)> handler;
  // Non-zero while the window exists.
  std::atomic<uintptr_t> window{0};
};

void publishBrowserSession(std::shared_ptr<nativeBrowserSession> s);
std::shared_ptr<nativeBrowserSession> currentBrowserSession();

// The home page and search prefix in force (dev builds: VELMO_BROWSER_HOME, VELMO_BROWSER_SEARCH).
std::string browserHomePage();
std::string browserSearchPrefix();

// Runs one whole browser window on the GTK main loop and returns when it has closed (or when
// `life` ends); the caller's thread only waits. Start failures are the user's messages.
Status runPrivateBrowserWindow(const browserHandler& h);

}  // namespace velmo
