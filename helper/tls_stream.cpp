#include "tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "common/build_config.h"

namespace velmo::node {

int keepNewSession(SSL* ssl, SSL_SESSION* session);

namespace {

constexpr std::size_t kBioSize = 64 * 1024;
constexpr std::size_t kRecord = 16 * 1024;

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

ErrorCode tlsError() { return std::make_error_code(std::errc::protocol_error); }

SSL_CTX* newClientContext(bool verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_default_verify_paths(ctx);
    std::string extra = velmo::config::extraCAFile();
    if (!extra.empty()) SSL_CTX_load_verify_locations(ctx, extra.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  // Each connection hands the sessions it is given to its own TlsSession; OpenSSL's client cache
  // would only hold them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepNewSession);
  return ctx;
}

}  // namespace

TlsContexts::TlsContexts() : verifying_(newClientContext(true)), insecure_(newClientContext(false)) {}

TlsContexts::~TlsContexts() {
  SSL_CTX_free(verifying_);
  SSL_CTX_free(insecure_);
}

TlsSession::~TlsSession() { clear(); }

SSL_SESSION* TlsSession::take(bool verified) {
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->verified != verified || !SSL_SESSION_is_resumable(it->session)) continue;
    SSL_SESSION* session = it->session;
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
      kept_.erase(std::next(it).base());
    } else {
      SSL_SESSION_up_ref(session);
    }
    return session;
  }
  return nullptr;
}

void TlsSession::keep(SSL_SESSION* session, bool verified) {
  if (!session) return;
  if (kept_.size() >= kKept) {
    SSL_SESSION_free(kept_.front().session);
    kept_.erase(kept_.begin());
  }
  kept_.push_back(Kept{session, verified});
}

void TlsSession::clear() {
  for (const Kept& k : kept_) SSL_SESSION_free(k.session);
  kept_.clear();
}

int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* stream = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  if (!stream || !stream->session_ || !SSL_SESSION_is_resumable(session)) return 0;
  // A copy: the connection's own session is marked spent when it is freed without a
  // close_notify, as relayed connections and short requests end.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) stream->session_->keep(copy, stream->verify_);
  return 0;  // the connection keeps its own reference
}

TlsStream::TlsStream(StreamPtr lower, SSL* ssl, BIO* network)
    : lower_(std::move(lower)), ssl_(ssl), network_(network) {}

TlsStream::~TlsStream() {
  SSL_free(ssl_);  // frees the internal half of the pair
  BIO_free(network_);
}

awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::connect(StreamPtr lower, const TlsContexts& contexts,
                                                                 const std::string& serverName, bool verify,
                                                                 std::shared_ptr<TlsSession> session) {
  using R = Result<std::shared_ptr<TlsStream>>;
  SSL_CTX* ctx = verify ? contexts.verifying() : contexts.insecure();
  if (!ctx) co_return R(makeError("TLS unavailable"));
  SSL* ssl = SSL_new(ctx);
  BIO* internal = nullptr;
  BIO* network = nullptr;
  if (!ssl || BIO_new_bio_pair(&internal, kBioSize, &network, kBioSize) != 1) {
    SSL_free(ssl);
    co_return R(makeError("TLS unavailable"));
  }
  SSL_set_bio(ssl, internal, internal);
  std::shared_ptr<TlsStream> s(new TlsStream(std::move(lower), ssl, network));
  SSL_set_app_data(ssl, s.get());
  s->verify_ = verify;
  s->flushDone_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  bool ip = isIpLiteral(serverName);
  if (!ip && !serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
    if (ok != 1) co_return R(makeError("TLS: bad server name"));
  }
  bool offered = false;
  if (SSL_SESSION* kept = session ? session->take(verify) : nullptr) {
    offered = SSL_set_session(ssl, kept) == 1;
    SSL_SESSION_free(kept);  // the connection holds its own reference
  }
  s->session_ = std::move(session);
  // A server that does not take the session gets a full handshake, its certificate checked as
  // without one.
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl);
    ErrorCode ec = co_await s->flush();
    if (!ec && ret == 1) break;
    std::string error;
    if (ec) {
      error = "TLS handshake: " + ec.message();
    } else if (int err = SSL_get_error(ssl, ret); err == SSL_ERROR_WANT_READ) {
      ec = co_await s->fillIn();
      if (!ec) continue;
      error = "TLS handshake: " + ec.message();
    } else if (long vr = SSL_get_verify_result(ssl); vr != X509_V_OK) {
      error = std::string("TLS certificate: ") + X509_verify_cert_error_string(vr);
    } else {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      error = std::string("TLS handshake: ") + text;
    }
    // The next connection starts afresh: what the server gave before may be what it refused.
    if (offered && s->session_) s->session_->clear();
    co_return R(makeError(error));
  }
  co_return R(s);
}

awaitable<ErrorCode> TlsStream::flush() {
  // Only one write on the lower stream at a time; a second caller waits and finds the data gone.
  while (flushing_) {
    flushDone_->expires_at(Clock::time_point::max());
    co_await flushDone_->async_wait(nothrow);
  }
  flushing_ = true;
  ErrorCode result;
  for (;;) {
    char* p = nullptr;
    int n = BIO_nread0(network_, &p);
    if (n <= 0) break;
    if (auto ec = co_await lower_->writeAll(asio::buffer(p, static_cast<std::size_t>(n)))) {
      result = ec;
      break;
    }
    BIO_nread(network_, &p, n);
  }
  flushing_ = false;
  flushDone_->cancel();
  co_return result;
}

awaitable<ErrorCode> TlsStream::fillIn() {
  char* p = nullptr;
  int space = BIO_nwrite0(network_, &p);
  if (space <= 0) co_return tlsError();
  auto [ec, n] = co_await lower_->readSome(asio::buffer(p, static_cast<std::size_t>(space)));
  if (ec) co_return ec;
  BIO_nwrite(network_, &p, static_cast<int>(n));
  co_return ErrorCode{};
}

awaitable<std::tuple<ErrorCode, std::size_t>> TlsStream::readSome(asio::mutable_buffer buf) {
  using R = std::tuple<ErrorCode, std::size_t>;
  auto* data = static_cast<char*>(buf.data());
  std::size_t got = 0;
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, data + got, static_cast<int>(std::min<std::size_t>(buf.size() - got, INT32_MAX)));
    // The records that came with the first are taken too: a server writing 8 KiB records would
    // otherwise cost the relay a write to its client for each.
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (got < buf.size()) continue;
    }
    if (got > 0) {
      // A read that finds no whole record, or an error, ends the batch; the error comes again
      // on the next call.
      ERR_clear_error();
      if (BIO_ctrl_pending(network_) > 0 && !flushing_) co_await flush();
      co_return R{ErrorCode{}, got};
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) co_return R{asio::error::eof, 0};
    if (err != SSL_ERROR_WANT_READ) co_return R{tlsError(), 0};
    if (BIO_ctrl_pending(network_) > 0 && !flushing_)
      if (auto ec = co_await flush()) co_return R{ec, 0};
    if (auto ec = co_await fillIn()) co_return R{ec, 0};
  }
}

awaitable<ErrorCode> TlsStream::writeAll(asio::const_buffer buf) {
  const char* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    ERR_clear_error();
    int n = SSL_write(ssl_, p, static_cast<int>(std::min(left, kRecord)));
    if (n > 0) {
      // Records gather in the pair until it is full or the data ends, then leave in one write.
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_WRITE) co_return tlsError();
    if (auto ec = co_await flush()) co_return ec;
  }
  co_return co_await flush();
}

}  // namespace velmo::node
