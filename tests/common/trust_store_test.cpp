// The parsed trust store against the dev backends' real certificates: what it trusts, and that
// it stands back (null) wherever libcurl should load the files and report their errors itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "api/trust_store.h"
#include "common/files.h"
#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

X509* readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

bool verifies(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Each backend's state folder gets a CA of its own and a server certificate it signed.
    mine_ = new testing::DevBackend(dir_->path("mine"));
    other_ = new testing::DevBackend(dir_->path("other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete mine_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(mine_->ok() && other_->ok());
    ca_ = readCert(mine_->caFile());
    server_ = readCert(dir_->path("mine/server.pem"));
    otherServer_ = readCert(dir_->path("other/server.pem"));
    ASSERT_TRUE(ca_ && server_ && otherServer_);
  }
  void TearDown() override {
    X509_free(ca_);
    X509_free(server_);
    X509_free(otherServer_);
  }

  static TempDir* dir_;
  static testing::DevBackend* mine_;
  static testing::DevBackend* other_;
  X509* ca_ = nullptr;
  X509* server_ = nullptr;
  X509* otherServer_ = nullptr;
};

TempDir* TrustStoreTest::dir_ = nullptr;
testing::DevBackend* TrustStoreTest::mine_ = nullptr;
testing::DevBackend* TrustStoreTest::other_ = nullptr;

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
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_));
  ASSERT_TRUE(writeFileAtomic(dir_->path("certs/") + name, readFile(mine_->caFile()).valueOr("")));
  X509_STORE* store = loadTrustStore("", dir_->path("certs"), {});
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(verifies(store, server_));
  EXPECT_FALSE(verifies(store, otherServer_));
  X509_STORE_free(store);
}

TEST_F(TrustStoreTest, AddsTheExtraCAsToTheFile) {
  X509_STORE* store = loadTrustStore(other_->caFile(), "", {ca_});
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(verifies(store, server_));
  EXPECT_TRUE(verifies(store, otherServer_));
  X509_STORE_free(store);
}

TEST_F(TrustStoreTest, LeavesUnreadableOrMissingNamesToLibcurl) {
  EXPECT_EQ(loadTrustStore("", "", {ca_}), nullptr);
  EXPECT_EQ(loadTrustStore(dir_->path("missing.pem"), "", {ca_}), nullptr);
  ASSERT_TRUE(writeFileAtomic(dir_->path("junk.pem"), "not a certificate\n"));
  EXPECT_EQ(loadTrustStore(dir_->path("junk.pem"), "", {}), nullptr);
}

}  // namespace
}  // namespace velmo
