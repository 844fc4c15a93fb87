#include <mutex>

#include "browser/browser_url.h"
#include "browser/browser_window.h"
#include "common/build_config.h"

namespace velmo {

namespace {
std::mutex sessionMu;
std::shared_ptr<nativeBrowserSession> session;
}  // namespace

void publishBrowserSession(std::shared_ptr<nativeBrowserSession> s) {
  std::lock_guard lock(sessionMu);
  session = std::move(s);
}

std::shared_ptr<nativeBrowserSession> currentBrowserSession() {
  std::lock_guard lock(sessionMu);
  return session;
}

// An override that is not an https address with a host is ignored, as configure refuses one.
std::string browserHomePage() {
  std::string v = config::browserHome();
  return browserSafeURL(v) ? v : build::kBrowserHome;
}

std::string browserSearchPrefix() {
  std::string v = config::browserSearch();
  return browserSafeURL(v + "x") && v.ends_with("?q=") ? v : build::kBrowserSearch;
}

}  // namespace velmo
