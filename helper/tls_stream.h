// TLS client over any Stream, driven through an OpenSSL BIO pair so it can sit on top of a
// proxied or encrypted stream as well as a socket.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "common/result.h"
#include "stream.h"

namespace velmo::node {

// Client contexts: one verifying against the system store (plus the dev build's extra CA), one
// that checks nothing, for records that ask for it.
class TlsContexts {
 public:
  TlsContexts();
  ~TlsContexts();
  TlsContexts(const TlsContexts&) = delete;
  TlsContexts& operator=(const TlsContexts&) = delete;
  SSL_CTX* verifying() const { return verifying_; }
  SSL_CTX* insecure() const { return insecure_; }

 private:
  SSL_CTX* verifying_ = nullptr;
  SSL_CTX* insecure_ = nullptr;
};

// A session kept from one connection to a server, offered when connecting to the same server
// again: a resumed handshake is keyed by the server's own ticket, so it stands for the
// certificate check that made the session, which needs no repeating. A server that does not
// take it gets a full handshake, with its certificate checked.
class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  SSL_SESSION* get() const { return session_; }
  // Takes ownership of `session` (may be null).
  void reset(SSL_SESSION* session = nullptr);

 private:
  SSL_SESSION* session_ = nullptr;
};

class TlsStream final : public Stream {
 public:
  ~TlsStream() override;

  // Handshakes as a client. With `verify`, the certificate must chain to a trusted root and name
  // `serverName` (a host name or an IP address). `resume`, when it holds a session from an
  // earlier connection made with the same server name and `verify`, is offered to the server.
  static awaitable<Result<std::shared_ptr<TlsStream>>> connect(StreamPtr lower, const TlsContexts& contexts,
                                                               const std::string& serverName, bool verify,
                                                               const TlsSession* resume = nullptr);

  // Keeps this connection's session in `out` when the server gave one that can be resumed (with
  // TLS 1.3 it comes after the handshake, so call this once data has been read); leaves `out`
  // as it was otherwise.
  void keepSession(TlsSession& out) const;

  awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buf) override;
  awaitable<ErrorCode> writeAll(asio::const_buffer buf) override;
  // TLS has no half-close that peers honour; the other direction ends the connection.
  void shutdownWrite() override {}
  void close() override { lower_->close(); }

 private:
  TlsStream(StreamPtr lower, SSL* ssl, BIO* network);
  awaitable<ErrorCode> flush();
  awaitable<ErrorCode> fillIn();

  StreamPtr lower_;
  SSL* ssl_;
  BIO* network_;
  bool flushing_ = false;
  std::unique_ptr<asio::steady_timer> flushDone_;
};

}  // namespace velmo::node
