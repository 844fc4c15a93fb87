// Whether one of this process's windows is the active one, kept from GTK's focus events so that
// the window watcher on its own thread reads a flag instead of waking the GTK thread to ask.
#pragma once

#include <glib-object.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace velmo {

class ForegroundTracker {
 public:
  ForegroundTracker() = default;
  ~ForegroundTracker() { stop(); }
  ForegroundTracker(const ForegroundTracker&) = delete;
  ForegroundTracker& operator=(const ForegroundTracker&) = delete;

  // On the GTK thread, once a window exists (GTK has registered the widget signals then): from
  // start() the tracker follows every window of the process and calls `changed` (on the GTK
  // thread) each time the answer changes; after stop() it reports no window active.
  void start(std::function<void()> changed);
  void stop();

  // Any thread.
  bool active() const { return active_.load(); }

 private:
  static gboolean onWindowEvent(GSignalInvocationHint* hint, guint count, const GValue* params,
                                gpointer data);
  std::function<void()> changed_;
  std::atomic<bool> active_{false};
  guint pendingCheck_ = 0;
  std::vector<std::pair<guint, gulong>> hooks_;
};

}  // namespace velmo
