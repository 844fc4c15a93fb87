// What a server's kept sessions offer: a TLS 1.3 ticket once, a TLS 1.2 session until dropped,
// never a session made with another certificate check, and no more than a few at a time. And
// what a read gives: every record already received, then the server's end.
#include "tls_stream.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "loopback_pair.h"
#include "opaque_stream.h"

namespace velmo::node {
namespace {

// A session as a server's ticket or id leaves it: resumable, of the given version.
SSL_SESSION* madeSession(int version, const std::string& id) {
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set_protocol_version(s, version);
  SSL_SESSION_set1_id(s, reinterpret_cast<const unsigned char*>(id.data()), static_cast<unsigned>(id.size()));
  return s;
}

std::string idOf(const SSL_SESSION* s) {
  unsigned len = 0;
  const unsigned char* id = SSL_SESSION_get_id(s, &len);
  return std::string(reinterpret_cast<const char*>(id), len);
}

// Takes a session, returns its id ("" when none) and drops the caller's reference.
std::string takeId(TlsSession& kept, bool verified) {
  SSL_SESSION* s = kept.take(verified);
  if (!s) return "";
  std::string id = idOf(s);
  SSL_SESSION_free(s);
  return id;
}

TEST(TlsSession, ATls13TicketIsOfferedOnceNewestFirst) {
  TlsSession kept;
  kept.keep(madeSession(TLS1_3_VERSION, "older"), true);
  kept.keep(madeSession(TLS1_3_VERSION, "newer"), true);
  EXPECT_EQ(takeId(kept, true), "newer");
  EXPECT_EQ(takeId(kept, true), "older");
  EXPECT_EQ(takeId(kept, true), "") << "a ticket was offered twice";
  EXPECT_EQ(kept.size(), 0u);
}

TEST(TlsSession, ATls12SessionIsOfferedAgainUntilCleared) {
  TlsSession kept;
  kept.keep(madeSession(TLS1_2_VERSION, "twelve"), true);
  EXPECT_EQ(takeId(kept, true), "twelve");
  EXPECT_EQ(takeId(kept, true), "twelve");
  kept.clear();
  EXPECT_EQ(takeId(kept, true), "");
}

TEST(TlsSession, OnlyASessionMadeWithTheSameCheckIsOffered) {
  TlsSession kept;
  kept.keep(madeSession(TLS1_3_VERSION, "checked"), true);
  kept.keep(madeSession(TLS1_3_VERSION, "unchecked"), false);
  EXPECT_EQ(takeId(kept, true), "checked");
  EXPECT_EQ(takeId(kept, true), "") << "an unchecked session stood for a check";
  EXPECT_EQ(takeId(kept, false), "unchecked");
}

TEST(TlsSession, KeepsOnlyTheNewestFew) {
  TlsSession kept;
  for (std::size_t i = 0; i < TlsSession::kKept + 3; ++i) kept.keep(madeSession(TLS1_3_VERSION, std::to_string(i)), true);
  EXPECT_EQ(kept.size(), TlsSession::kKept);
  std::size_t offered = 0;
  std::string last;
  for (std::string id; !(id = takeId(kept, true)).empty(); ++offered) last = id;
  EXPECT_EQ(offered, TlsSession::kKept);
  EXPECT_EQ(last, std::to_string(3)) << "the oldest were not the ones dropped";
}

// One TLS connection over loopback. The server, an OpenSSL one on a blocking socket in a thread
// of its own, runs `serve` after its handshake, then keeps the socket open until the client is
// done (a close with bytes unread could reset the connection).
struct TlsLink {
  asio::io_context io;
  std::shared_ptr<OpaqueStream> lower;  // counts the writes that reach the socket
  std::shared_ptr<TlsStream> tls;
  std::promise<bool> served;
  std::promise<void> clientDone;
  std::thread server;
  int clientFd = -1;

  explicit TlsLink(std::function<bool(SSL*)> serve) {
    auto ends = loopbackPair(io);
    tcp::socket client = std::move(ends.connected);
    clientFd = client.native_handle();
    server = std::thread([this, serve, fd = ends.accepted.release()] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL* ssl = nullptr;
      bool ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, test::testCerts().serverCert.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx, test::testCerts().serverKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                (ssl = SSL_new(ctx)) && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 && serve(ssl);
      served.set_value(ok);
      clientDone.get_future().wait();
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
    });
    lower = std::make_shared<OpaqueStream>(std::make_shared<TcpStream>(std::move(client)));
    run([this]() -> awaitable<void> {
      static const TlsContexts contexts;
      auto made = co_await TlsStream::connect(lower, contexts, "localhost", false);
      if (made) tls = *made;
    });
  }
  ~TlsLink() {
    lower->close();  // a server still in its handshake or its reads gets an end
    clientDone.set_value();
    server.join();
  }
  void run(std::function<awaitable<void>()> work) {
    asio::co_spawn(io, std::move(work), asio::detached);
    io.run();
    io.restart();
  }
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// A server that writes many small records and its close_notify before the client reads: one read
// takes every record that has arrived (a relay then writes them to its client at once), the data
// whole and in order, and the next read finds the end, not an error.
TEST(TlsStream, OneReadTakesEveryRecordThatArrivedAndTheEndComesNext) {
  constexpr std::size_t kRecordSize = 100;
  const std::string sent = pattern(200 * kRecordSize);
  TlsLink link([&](SSL* ssl) {
    for (std::size_t at = 0; at < sent.size(); at += kRecordSize)
      if (SSL_write(ssl, sent.data() + at, static_cast<int>(kRecordSize)) != static_cast<int>(kRecordSize)) return false;
    return SSL_shutdown(ssl) >= 0;
  });
  ASSERT_TRUE(link.tls) << "handshake failed";
  ASSERT_TRUE(link.served.get_future().get());
  // Every record and the close_notify waiting in the socket before the first read.
  for (int i = 0; i < 200; ++i) {
    int waiting = 0;
    if (::ioctl(link.clientFd, FIONREAD, &waiting) == 0 && waiting > static_cast<int>(sent.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string got;
  int dataReads = 0;
  ErrorCode end;
  link.run([&]() -> awaitable<void> {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await link.tls->readSome(asio::buffer(buf));
      if (ec) {
        end = ec;
        co_return;
      }
      got.append(buf.data(), n);
      ++dataReads;
    }
  });
  EXPECT_EQ(got, sent);
  EXPECT_EQ(end, asio::error::eof) << end.message();
  EXPECT_EQ(dataReads, 1) << "records that had arrived were returned one read each";
}

// A write of several records leaves in one write to the socket when they fit the TLS layer's
// buffer, in as few as fit otherwise, and the server reads it all.
TEST(TlsStream, AWriteOfSeveralRecordsLeavesInFewWrites) {
  struct Case {
    std::size_t size;
    int mostWrites;
  } cases[] = {{40 * 1024, 1}, {200 * 1024, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string sent = pattern(c.size);
    std::string received;
    TlsLink link([&](SSL* ssl) {
      std::vector<char> buf(16 * 1024);
      while (received.size() < sent.size()) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) return false;
        received.append(buf.data(), static_cast<std::size_t>(n));
      }
      return true;
    });
    ASSERT_TRUE(link.tls) << "handshake failed";
    const int afterHandshake = link.lower->writes;
    ErrorCode ec = asio::error::would_block;
    link.run([&]() -> awaitable<void> { ec = co_await link.tls->writeAll(asio::buffer(sent)); });
    EXPECT_FALSE(ec) << ec.message();
    link.lower->shutdownWrite();  // a server short of bytes finds the end instead of waiting
    EXPECT_TRUE(link.served.get_future().get());
    EXPECT_EQ(received, sent);
    EXPECT_LE(link.lower->writes - afterHandshake, c.mostWrites);
  }
}

}  // namespace
}  // namespace velmo::node
