#include "shell/foreground_gtk.h"

#include <gtk/gtk.h>

namespace velmo {

namespace {

bool anyWindowActive() {
  bool active = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) active = true;
  }
  g_list_free(all);
  return active;
}

}  // namespace

void ForegroundTracker::start(std::function<void()> changed) {
  if (!hooks_.empty()) return;
  changed_ = std::move(changed);
  // Emission hooks see these signals on every window, including those other modules open.
  // "unmap" covers a window that is hidden or destroyed while it has the focus.
  for (const char* name : {"focus-in-event", "focus-out-event", "unmap"}) {
    guint id = g_signal_lookup(name, GTK_TYPE_WIDGET);
    hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, &ForegroundTracker::onWindowEvent, this, nullptr));
  }
  active_ = anyWindowActive();
}

void ForegroundTracker::stop() {
  for (auto [id, hook] : hooks_) g_signal_remove_emission_hook(id, hook);
  hooks_.clear();
  if (pendingCheck_ != 0) g_source_remove(pendingCheck_);
  pendingCheck_ = 0;
  active_ = false;
}

gboolean ForegroundTracker::onWindowEvent(GSignalInvocationHint*, guint count, const GValue* params,
                                          gpointer data) {
  auto* self = static_cast<ForegroundTracker*>(data);
  GObject* target = count > 0 && G_VALUE_HOLDS_OBJECT(&params[0]) ? G_OBJECT(g_value_get_object(&params[0])) : nullptr;
  if (target == nullptr || !GTK_IS_WINDOW(target) || self->pendingCheck_ != 0) return TRUE;
  // Hooks run before the window's own handler marks it active or not: look once it has.
  self->pendingCheck_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer d) -> gboolean {
        auto* t = static_cast<ForegroundTracker*>(d);
        t->pendingCheck_ = 0;
        const bool active = anyWindowActive();
        if (t->active_.exchange(active) != active && t->changed_) t->changed_();
        return G_SOURCE_REMOVE;
      },
      self, nullptr);
  return TRUE;
}

}  // namespace velmo
