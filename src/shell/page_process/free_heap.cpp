// The web process's own malloc keeps the pages the page's painting, fonts and style freed after
// a tab change or the window hidden and shown (about 2 MiB), until asked to give them back.
#include <malloc.h>

#include "shell/page_process/messages.h"
#include "shell/page_process/page_process.h"

namespace velmo::page_process {

namespace {

gboolean onMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kReleaseFreeHeap) != 0) return FALSE;
  malloc_trim(0);
  webkit_user_message_send_reply(message, webkit_user_message_new(kReleaseFreeHeap, nullptr));
  return TRUE;
}

}  // namespace

void answerHeapReleases(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "user-message-received", G_CALLBACK(onMessage), nullptr);
                   }),
                   nullptr);
}

}  // namespace velmo::page_process
