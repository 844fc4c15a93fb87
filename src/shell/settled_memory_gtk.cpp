#include "shell/settled_memory_gtk.h"

#include <malloc.h>

namespace velmo {

namespace {
// After the page's intro (at least 1.3 s) and the requests it starts once shown.
constexpr guint kAfterLoadSeconds = 5;
}  // namespace

void releaseStartHeapLater() {
  static bool asked = false;
  if (asked) return;
  asked = true;
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kAfterLoadSeconds,
      [](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace velmo
