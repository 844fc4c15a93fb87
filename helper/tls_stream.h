// TLS client over any Stream, driven through an OpenSSL BIO pair so it can sit on top of a
// proxied or encrypted stream as well as a socket.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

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

// The sessions kept from earlier connections to one server, offered when connecting to it
// again: a resumed handshake is keyed by the server's own ticket, so it stands for the
// certificate check that made the session, which needs no repeating. A server that does not
// take it gets a full handshake, with its certificate checked. A TLS 1.3 ticket is offered once
// only, as its standard asks (one ticket on two connections links them for anyone watching, and
// a server may refuse it the second time); the server gives every connection fresh ones. A TLS
// 1.2 session is offered again until the server drops it, as browsers do.
class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  // The newest session made with the same check, or null; a TLS 1.3 one leaves this place. The
  // caller owns the reference returned.
  SSL_SESSION* take(bool verified);
  // Takes ownership of `session`; the oldest kept is dropped past kKept.
  void keep(SSL_SESSION* session, bool verified);
  void clear();
  // The newest session kept, still in place (null when none).
  SSL_SESSION* get() const { return kept_.empty() ? nullptr : kept_.back().session; }
  std::size_t size() const { return kept_.size(); }

  static constexpr std::size_t kKept = 4;

 private:
  struct Kept {
    SSL_SESSION* session;
    bool verified;  // the connection that made it checked the server's certificate
  };
  std::vector<Kept> kept_;  // newest last
};

class TlsStream final : public Stream {
 public:
  ~TlsStream() override;

  // Handshakes as a client. With `verify`, the certificate must chain to a trusted root and name
  // `serverName` (a host name or an IP address). `session` is the one place kept for this server
  // (same address, server name and `verify`): its newest session made with the same `verify` is
  // offered (a session from an unchecked connection never stands for a check), and each
  // resumable session the server gives this connection is kept there (with TLS 1.3 they come
  // after the handshake, as data is read). A failed handshake that offered one empties it: the
  // server no longer knows what it gave.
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
