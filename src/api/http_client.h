// The backend's HTTPS transport over libcurl: one client for the life of the program, a pool of
// reusable easy handles (each keeps its connections alive) sharing DNS and TLS session caches
// and the process's one parsed copy of the trusted certificates (common/trust_store.h). TLS
// peers are always verified; a dev build may trust one extra CA file beside the system's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace velmo {

struct HttpRequest {
  std::string method;  // upper case
  std::string url;
  std::string body;    // sent when not empty
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a default header
  int proxyPort = 0;   // > 0: through the HTTP proxy 127.0.0.1:proxyPort; else direct
  long timeoutMs = 40000;
  size_t maxBody = 4u << 20;  // bytes kept; the rest of the body is not read
  // When it ends (program quitting), the transfer is abandoned within about a second.
  ContextPtr cancel;
  // When set, curl neither resolves nor connects: every connection is this function's connected
  // socket for the URL's host and port (handed to curl, which closes it). Such connections are
  // never shared with other requests.
  std::function<Result<int>(const std::string& host, int port)> dial;
};

// The error text of a request abandoned because its context ended.
inline constexpr const char* kRequestCancelled = "request cancelled";

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than maxBody
};

class HttpClient {
 public:
  // `extraCAFile`: PEM certificates trusted in addition to the system store (empty: none).
  explicit HttpClient(const std::string& extraCAFile = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from many threads at once. The error is a short English text.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct Shared;
  void* acquire();
  void release(void* easy);

  std::unique_ptr<Shared> shared_;
  std::mutex poolMu_;
  std::vector<void*> idle_;
};

}  // namespace velmo
