#include "shell/settled_memory_gtk.h"

#include <malloc.h>

#include "shell/page_process/messages.h"

namespace velmo {

namespace {
// After the page's intro (at least 1.3 s) and the requests it starts once shown, or the
// repaints and collections that follow a tab change.
constexpr guint kQuietSeconds = 5;

using Answered = std::shared_ptr<std::atomic<int>>;
}  // namespace

SettledMemory::SettledMemory(WebKitWebView* page) : page_(page) {}

SettledMemory::~SettledMemory() {
  if (timer_ != 0) g_source_remove(timer_);
}

void SettledMemory::changed() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kQuietSeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<SettledMemory*>(data);
        self->timer_ = 0;
        self->release();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void SettledMemory::release() {
  // The program's own heap grows only at start (tab changes and hiding grow the page's), and a
  // trim walks every arena whether or not anything is free (about 2 ms here): once is enough.
  if (!trimmedOwnHeap_) {
    malloc_trim(0);
    trimmedOwnHeap_ = true;
  }
  // A web process without the extension (its folder missing) answers that nobody handled it.
  webkit_web_view_send_message_to_page(
      page_, webkit_user_message_new(page_process::kReleaseFreeHeap, nullptr), nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Answered> answered(static_cast<Answered*>(data));
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (reply == nullptr) return;
        ++**answered;
        g_object_unref(reply);
      },
      new Answered(answered_));
}

}  // namespace velmo
