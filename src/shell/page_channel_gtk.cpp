#include "shell/page_channel_gtk.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"

namespace velmo {

namespace {

// Events the page has not yet come for are kept up to this much; a page that never reads them
// must not grow the program without bound.
constexpr std::size_t kWaitingEventsLimit = 4 << 20;
// The socket's own buffer: the page reads as fast as events come, so the program never waits.
constexpr int kStreamBuffer = 1 << 20;

}  // namespace

RequestRef keepRequest(WebKitURISchemeRequest* request) {
  return RequestRef(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                    [](WebKitURISchemeRequest* r) { g_object_unref(r); });
}

std::optional<std::string> postedBody(WebKitURISchemeRequest* request, std::size_t limit) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return std::string();
  std::string text;
  char chunk[16 * 1024];
  bool ok = true;
  for (;;) {  // ends at the body's end, an error, or the limit
    gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  if (!ok) return std::nullopt;
  return text;
}

void answerRequest(WebKitURISchemeRequest* request, int status, GInputStream* stream, gint64 length,
                   const std::string& type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The page reads the type from the headers too; text is always UTF-8.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string header = type;
  if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") {
    header += "; charset=utf-8";
  }
  soup_message_headers_append(headers, "Content-Type", header.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void answerRequest(WebKitURISchemeRequest* request, int status, std::string body,
                   const std::string& type) {
  auto* owned = new std::string(std::move(body));
  const auto size = static_cast<gint64>(owned->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  answerRequest(request, status, stream, size, type);
  g_object_unref(stream);
}

void answerJson(WebKitURISchemeRequest* request, int status, std::string body) {
  answerRequest(request, status, std::move(body), "application/json");
}

bool EventStream::open(WebKitURISchemeRequest* request) {
  // A stream still open belonged to a page that is gone, with what it had not read; events
  // queued while none was open are for this page.
  if (fd_ >= 0) close();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    logLine("bridge: no event stream");
    answerJson(request, 500);
    return false;
  }
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &kStreamBuffer, sizeof kStreamBuffer);
  fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  shutdown(pair[0], SHUT_WR);
  GInputStream* stream = g_unix_input_stream_new(pair[0], TRUE);
  answerRequest(request, 200, stream, -1, "application/x-ndjson");
  g_object_unref(stream);
  fd_ = pair[1];
  flush();
  return true;
}

void EventStream::write(std::string_view frames) {
  if (fd_ < 0 && outbox_.size() + frames.size() > kWaitingEventsLimit) {
    logLine("bridge: events dropped, the page is not reading them");
    outbox_.clear();
  }
  outbox_.append(frames);
  flush();
}

void EventStream::close() {
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  outbox_.clear();
}

void EventStream::flush() {
  if (fd_ < 0 || watch_ != 0) return;
  std::size_t sent = 0;
  while (sent < outbox_.size()) {  // ends when all is written or the socket is full or gone
    ssize_t n = ::send(fd_, outbox_.data() + sent, outbox_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch_ = g_unix_fd_add(
          fd_, G_IO_OUT,
          [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<EventStream*>(data);
            self->watch_ = 0;
            self->flush();
            return G_SOURCE_REMOVE;
          },
          this);
      break;
    }
    // The page's end is gone: it was replaced or closed.
    outbox_.clear();
    close();
    return;
  }
  outbox_.erase(0, sent);
}

}  // namespace velmo
