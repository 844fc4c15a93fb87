// The parsed trust store against the dev backends' real certificates: what it trusts, that it
// stands back (null) wherever libcurl should load the files and report their errors itself, and
// that the process parses one per extra CA file however many ask.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/curl_api.h"
#include "common/files.h"
#include "common/trust_store.h"
#include "test_support/two_dev_backends.h"

namespace velmo {
namespace {

// Returns null when the file can't be opened or holds no PEM certificate. The caller owns the
// result and frees it with X509_free.
X509* readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

// No intermediates are passed in, so the chain has to be built from the leaf and the store alone.
// The store and the leaf stay the caller's; only the context is freed here.
bool verifies(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

class TrustStoreTest : public testing::TwoDevBackendsTest {
 protected:
  void SetUp() override {
    TwoDevBackendsTest::SetUp();
    ca_ = readCert(mine_->caFile());
    server_ = readCert(dir_->path("mine/server.pem"));
    otherServer_ = readCert(dir_->path("other/server.pem"));
    ASSERT_TRUE(ca_ && server_ && otherServer_);
  }
  void TearDown() override {
    // X509_free accepts null, so this also works when SetUp stopped at its assertion with some
    // certificates unread.
    X509_free(ca_);
    X509_free(server_);
    X509_free(otherServer_);
  }

  X509* ca_ = nullptr;
  X509* server_ = nullptr;
  X509* otherServer_ = nullptr;
};

TEST_F(TrustStoreTest, TrustsTheFilesCertificatesAndNoOtherCAs) {
  X509_STORE* store = loadTrustStore(mine_->caFile(), "", {});
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(verifies(store, server_));
  EXPECT_FALSE(verifies(store, otherServer_));
  X509_STORE_free(store);
}

TEST_F(TrustStoreTest, TrustsTheFolderByItsHashedNames) {
  // A folder laid out as the system's: certificates under their subject hash.
  ASSERT_TRUE(makeDirs(dir_->path("certs")));
  char name[32];
  // OpenSSL finds a certificate in a folder by file name: the subject hash as eight hex digits, a
  // dot and a counter that starts at 0. Under another name the CA would not be found.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_));
  ASSERT_TRUE(writeFileAtomic(dir_->path("certs/") + name, readFile(mine_->caFile()).valueOr("")));
  X509_STORE* store = loadTrustStore("", dir_->path("certs"), {});
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(verifies(store, server_));
  EXPECT_FALSE(verifies(store, otherServer_));
  X509_STORE_free(store);
}

TEST_F(TrustStoreTest, AddsTheExtraCAsToTheFile) {
  // ca_ is still freed in TearDown, so the store must hold its own reference to an extra CA and
  // not take this one over.
  X509_STORE* store = loadTrustStore(other_->caFile(), "", {ca_});
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(verifies(store, server_));
  EXPECT_TRUE(verifies(store, otherServer_));
  X509_STORE_free(store);
}

TEST_F(TrustStoreTest, LeavesUnreadableOrMissingNamesToLibcurl) {
  // An extra CA alone is not enough: with neither a file nor a folder named, the answer is null.
  EXPECT_EQ(loadTrustStore("", "", {ca_}), nullptr);
  EXPECT_EQ(loadTrustStore(dir_->path("missing.pem"), "", {ca_}), nullptr);
  ASSERT_TRUE(writeFileAtomic(dir_->path("junk.pem"), "not a certificate\n"));
  EXPECT_EQ(loadTrustStore(dir_->path("junk.pem"), "", {}), nullptr);
}

TEST_F(TrustStoreTest, SharedTrustIsParsedOnceForAllAskersAtOnce) {
  const auto& api = curlApi();
  ASSERT_TRUE(api) << api.error();
  // The counter runs for the whole process, so the test compares with its value beforehand. The
  // single step expected below needs this CA file not to have been asked for earlier.
  const int before = trustStoresParsed();
  std::vector<const Trust*> got(4, nullptr);
  std::vector<std::thread> askers;
  // Each thread writes its own slot of a vector sized beforehand, so the slots need no lock; they
  // are read after the joins.
  for (auto& g : got) askers.emplace_back([&] { g = &sharedTrust(**api, mine_->caFile()); });
  for (auto& t : askers) t.join();
  for (const Trust* t : got) EXPECT_EQ(t, got[0]);
  EXPECT_EQ(&sharedTrust(**api, mine_->caFile()), got[0]);
  // libcurl's own CA names with the extra CA, in one store.
  ASSERT_NE(got[0]->store, nullptr);
  EXPECT_EQ(trustStoresParsed(), before + 1);
  EXPECT_EQ(got[0]->extraCAs.size(), 1u);
  EXPECT_TRUE(verifies(got[0]->store, server_));
  EXPECT_FALSE(verifies(got[0]->store, otherServer_));
}

TEST_F(TrustStoreTest, AnotherExtraFileHasATrustOfItsOwn) {
  const auto& api = curlApi();
  ASSERT_TRUE(api) << api.error();
  const Trust& mine = sharedTrust(**api, mine_->caFile());
  const Trust& other = sharedTrust(**api, other_->caFile());
  // An empty path still gives a usable store, just without extra CAs, so the dev server's
  // certificate fails against it.
  const Trust& none = sharedTrust(**api, "");
  EXPECT_NE(&mine, &other);
  EXPECT_NE(&mine, &none);
  ASSERT_TRUE(other.store && none.store);
  EXPECT_TRUE(verifies(other.store, otherServer_));
  EXPECT_FALSE(verifies(other.store, server_));
  EXPECT_TRUE(none.extraCAs.empty());
  EXPECT_FALSE(verifies(none.store, server_));
}

}  // namespace
}  // namespace velmo
