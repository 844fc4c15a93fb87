// What a server's kept sessions offer: a TLS 1.3 ticket once, a TLS 1.2 session until dropped,
// never a session made with another certificate check, and no more than a few at a time.
#include "tls_stream.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velmo::node
