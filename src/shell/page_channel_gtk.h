// How the page and the program talk through the page's own velmo:// scheme. Each message the
// page posts is one request, answered by its response; events go down one response the page
// keeps reading. Unlike script messages and evaluated scripts, no script value is ever made in
// this process, so it never starts a script engine of its own (about 5.5 MiB, and its start and
// release ten seconds after each exchange).
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// A request kept until it is answered. Dropped on the GTK thread.
using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;
RequestRef keepRequest(WebKitURISchemeRequest* request);

// The body the page posted, at most `limit` bytes; nothing when it is larger or unreadable.
std::optional<std::string> postedBody(WebKitURISchemeRequest* request, std::size_t limit);

// Answers `request` with `length` bytes of `stream` (-1: until the stream ends), marked with
// `type` (text types as UTF-8) and never cached.
void answerRequest(WebKitURISchemeRequest* request, int status, GInputStream* stream, gint64 length,
                   const std::string& type);
// The same with a body of our own.
void answerRequest(WebKitURISchemeRequest* request, int status, std::string body,
                   const std::string& type);
// A JSON answer; the bridge's refusals and acknowledgements carry an empty object.
void answerJson(WebKitURISchemeRequest* request, int status, std::string body = "{}");

// The events' way down to the page: a socket pair whose reading end is the body of the page's
// events request. Frames are written in order; what the socket does not take at once waits for
// it to drain. GTK thread only.
class EventStream {
 public:
  EventStream() = default;
  ~EventStream() { close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Answers the page's events request with the stream; a stream opened before it ends, with
  // what it had not written, and what waited for a stream goes down this one. False
  // (and a 500 answer) when no socket pair could be made.
  bool open(WebKitURISchemeRequest* request);
  // Queues frames; while no stream is open they wait for the next one.
  void write(std::string_view frames);
  // Ends the stream and drops what it did not take (the page went away).
  void close();

 private:
  void flush();
  int fd_ = -1;
  guint watch_ = 0;
  std::string outbox_;
};

}  // namespace velmo
