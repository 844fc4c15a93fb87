#include "api/http_client.h"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <optional>

#include "common/curl_api.h"
#include "common/curl_cancel.h"
#include "common/trust_store.h"

namespace velmo {

namespace {

constexpr size_t kMaxIdleHandles = 8;

bool ipLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Sink {
  std::string data;
  size_t cap = 0;
  bool truncated = false;
};

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<Sink*>(userp);
  size_t n = size * nmemb;
  if (sink->data.size() + n > sink->cap) {
    sink->data.append(ptr, sink->cap - sink->data.size());
    sink->truncated = true;
    return 0;  // stops the transfer: the rest is never read
  }
  sink->data.append(ptr, n);
  return n;
}

}  // namespace

struct HttpClient::Shared {
  std::once_flag loaded;
  const CurlApi* curl = nullptr;  // set by the first request, unless libcurl could not be loaded
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string extraCAFile;
  // The process's one parsed copy of libcurl's CA names with the extra CAs.
  const Trust* trust = nullptr;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Shared*>(userp)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Shared*>(userp)->locks[data].unlock();
  }
  // libcurl and the share, on the first request: the client is made at start, which needs
  // neither. Null when the library is missing; each request then answers why.
  const CurlApi* load() {
    std::call_once(loaded, [this] {
      const auto& api = curlApi();
      if (!api) return;
      const CurlApi& c = **api;
      share = c.share_init();
      c.share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      c.share_setopt(share, CURLSHOPT_USERDATA, this);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      trust = &sharedTrust(c, extraCAFile);
      curl = &c;
    });
    return curl;
  }
};

HttpClient::HttpClient(const std::string& extraCAFile) : shared_(std::make_unique<Shared>()) {
  shared_->extraCAFile = extraCAFile;
}

HttpClient::~HttpClient() {
  if (const CurlApi* curl = shared_->curl) {
    for (void* easy : idle_) curl->easy_cleanup(static_cast<CURL*>(easy));
    curl->share_cleanup(shared_->share);
  }
}

void* HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> g(poolMu_);
    if (!idle_.empty()) {
      void* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  return shared_->curl->easy_init();
}

void HttpClient::release(void* easy) {
  std::lock_guard<std::mutex> g(poolMu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(easy);
  } else {
    shared_->curl->easy_cleanup(static_cast<CURL*>(easy));
  }
}

namespace {

struct Dialed {
  const HttpRequest* request;
  std::string host;
  int port = 0;
  std::string error;
};

curl_socket_t openDialed(void* userp, curlsocktype, curl_sockaddr*) {
  auto* d = static_cast<Dialed*>(userp);
  auto fd = d->request->dial(d->host, d->port);
  if (!fd) {
    d->error = fd.error();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Host (brackets stripped) and port of an https URL; nullopt when curl cannot parse it.
std::optional<std::pair<std::string, int>> urlHostPort(const CurlApi& curl, const std::string& url) {
  CURLU* u = curl.url();
  std::optional<std::pair<std::string, int>> out;
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string h = host;
      if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      out = std::make_pair(h, std::atoi(port));
    }
    curl.free(host);
    curl.free(port);
  }
  curl.url_cleanup(u);
  return out;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  if (request.cancel && request.cancel->done()) return makeError(kRequestCancelled);
  if (!shared_->load()) return makeError(curlApi().error());
  const CurlApi& curl = *shared_->curl;
  Dialed dialed{&request, {}, 0, {}};
  if (request.dial) {
    auto hp = urlHostPort(curl, request.url);
    if (!hp) return makeError("invalid URL");
    dialed.host = hp->first;
    dialed.port = hp->second;
  }
  CURL* easy = static_cast<CURL*>(acquire());
  if (!easy) return makeError("curl init failed");
  // Keeps the handle's live connections; forgets every option of the previous request.
  curl.easy_reset(easy);

  Sink sink;
  sink.cap = request.maxBody;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl.slist_append(headers, h.c_str());

  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_slist* pinned = nullptr;
  if (request.dial) {
    // The shared DNS cache would keep the pinned name for every later request: not shared.
    curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl.easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    if (!ipLiteral(dialed.host)) {
      // The address is never used: the socket comes from the dialer, already connected.
      pinned = curl.slist_append(nullptr, (dialed.host + ":" + std::to_string(dialed.port) + ":127.0.0.1").c_str());
      curl.easy_setopt(easy, CURLOPT_RESOLVE, pinned);
    }
    curl.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openDialed);
    curl.easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &dialed);
    curl.easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &alreadyConnected);
  } else {
    curl.easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  }
  curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  trustOn(curl, easy, *shared_->trust);
  std::string proxy;
  if (request.proxyPort > 0) {
    proxy = "http://127.0.0.1:" + std::to_string(request.proxyPort);
    curl.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl.easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl.easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    // An empty proxy and "*" keep http_proxy, https_proxy and all_proxy from being consulted.
    curl.easy_setopt(easy, CURLOPT_PROXY, "");
    curl.easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }

  const std::string& m = request.method;
  if (m == "GET" && request.body.empty()) {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (m == "POST") {
      curl.easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      curl.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  if (request.cancel) cancelWith(curl, easy, request.cancel.get());

  CURLcode rc = curl.easy_perform(easy);
  long status = 0;
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl.slist_free_all(headers);
  if (request.dial) {
    // The handle goes back to the pool: nothing of this request may stay attached.
    curl.easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    curl.easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl.slist_free_all(pinned);
  }
  // Unset before the handle goes back to the pool: the strings they point at die here.
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl.easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  release(easy);

  if (rc == CURLE_WRITE_ERROR && sink.truncated && status > 0) {
    return HttpResponse{status, std::move(sink.data), true};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return makeError(kRequestCancelled);
  if (rc == CURLE_COULDNT_CONNECT && !dialed.error.empty()) return makeError(dialed.error);
  if (rc != CURLE_OK) return makeError(curl.easy_strerror(rc));
  return HttpResponse{status, std::move(sink.data), false};
}

}  // namespace velmo
