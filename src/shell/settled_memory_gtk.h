// Heap the program and its page's web process freed, given back to the system once the page has
// settled.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

namespace velmo {

// glibc's malloc keeps the pages of a burst of work (the program's start, the page's painting,
// fonts and style after a tab change, or the window hidden and shown) for the next one; a window
// that then sits idle all day would hold them for nothing. A few seconds after the last of such
// moments, the page's web process gives them back (the program its own, after the first).
// Lives on the GTK thread, as long as `page`.
class SettledMemory {
 public:
  explicit SettledMemory(WebKitWebView* page);
  ~SettledMemory();
  SettledMemory(const SettledMemory&) = delete;
  SettledMemory& operator=(const SettledMemory&) = delete;

  // The page has loaded, or was clicked or typed in, or its window was hidden or shown: the
  // release waits until a few seconds have passed without another.
  void changed();

  // How many releases the page's web process has answered (its extension does). Any thread.
  int pageReleases() const { return answered_->load(); }

 private:
  void release();

  WebKitWebView* page_;
  guint timer_ = 0;
  bool trimmedOwnHeap_ = false;
  std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velmo
