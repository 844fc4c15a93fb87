#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>

#include "common/log.h"
#include "tray/session_end.h"

namespace velmo {

namespace {

class SessionEndWatch : public SessionEnd {
 public:
  explicit SessionEndWatch(trayHandler h) : h_(std::move(h)) {}
  ~SessionEndWatch() override {
    for (guint id : sources_) g_source_remove(id);
    // A finishing end path must not reach this object any more.
    *alive_ = false;
  }

  void install() {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
      sources_.push_back(g_unix_signal_add(sig, &SessionEndWatch::onSignal, this));
    }
  }

  bool ending() const override { return ending_.load(); }

 private:
  static gboolean onSignal(gpointer data) {
    auto* self = static_cast<SessionEndWatch*>(data);
    self->begin("signal");
    return G_SOURCE_CONTINUE;  // later signals find the end already running
  }

  // Runs trayEndSession away from the main loop (it waits for the helper and the proxy), then
  // quits from the loop.
  void begin(const char* why) {
    if (ending_.exchange(true)) return;
    logLine(std::string("session end: ending (") + why + ")");
    auto alive = alive_;
    auto work = [alive, end = h_.trayEndSession, quit = h_.trayQuit] {
      if (end) end();
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>([alive, quit] {
            if (*alive && quit) quit();
          }),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
    if (h_.go) {
      h_.go(work);
    } else {
      work();
    }
  }

  trayHandler h_;
  std::vector<guint> sources_;
  std::atomic<bool> ending_{false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<SessionEnd> watchSessionEnd(trayHandler h) {
  auto watch = std::make_unique<SessionEndWatch>(std::move(h));
  watch->install();
  return watch;
}

}  // namespace velmo
