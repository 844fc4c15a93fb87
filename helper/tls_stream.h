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
  // Whether the connection that made it checked the server's certificate.
  bool verified() const { return verified_; }
  // Takes ownership of `session` (may be null).
  void reset(SSL_SESSION* session = nullptr, bool verified = false);

 private:
  SSL_SESSION* session_ = nullptr;
  bool verified_ = false;
};

class TlsStream final : public Stream {
 public:
  ~TlsStream() override;

  // Handshakes as a client. With `verify`, the certificate must chain to a trusted root and name
  // `serverName` (a host name or an IP address). `session` is the one place kept for this server
  // (same address, server name and `verify`): what it holds is offered to the server when it
  // was made with the same `verify` (a session from an unchecked connection never stands for a
  // check), and each resumable session the server gives this connection replaces it (with TLS
  // 1.3 they come after the handshake, as data is read), so the last one given wins. A failed
  // handshake empties it if it still holds the session offered.
  static awaitable<Result<std::shared_ptr<TlsStream>>> connect(StreamPtr lower, const TlsContexts& contexts,
                                                               const std::string& serverName, bool verify,
                                                               std::shared_ptr<TlsSession> session = nullptr);

  // The server took the session offered: no certificate was sent or checked.
  bool resumed() const { return SSL_session_reused(ssl_) == 1; }

  awaitable<std::tuple<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buf) override;
  awaitable<ErrorCode> writeAll(asio::const_buffer buf) override;
  // TLS has no half-close that peers honour; the other direction ends the connection.
  void shutdownWrite() override {}
  void close() override { lower_->close(); }

 private:
  TlsStream(StreamPtr lower, SSL* ssl, BIO* network);
  awaitable<ErrorCode> flush();
  awaitable<ErrorCode> fillIn();

  friend int keepNewSession(SSL* ssl, SSL_SESSION* session);

  StreamPtr lower_;
  std::shared_ptr<TlsSession> session_;
  bool verify_ = false;
  SSL* ssl_;
  BIO* network_;
  bool flushing_ = false;
  std::unique_ptr<asio::steady_timer> flushDone_;
};

}  // namespace velmo::node
