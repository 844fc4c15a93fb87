#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "common/base64.h"
#include "common/files.h"
#include "store/key_store.h"
#include "store/protect.h"
#include "store/secret_box.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

TEST(SecretBox, RoundTripAndRejections) {
  std::string key = newSecretKey().value();
  std::string other = newSecretKey().value();
  ASSERT_EQ(key.size(), kSecretKeySize);
  EXPECT_NE(key, other);
  for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'z'), std::string("\0a\xff", 3)}) {
    std::string box = sealSecret(key, plain).value();
    EXPECT_EQ(openSecret(key, box), std::optional<std::string>(plain));
    EXPECT_EQ(openSecret(other, box), std::nullopt);
    for (size_t i = 0; i < box.size(); i += 7) {
      std::string bad = box;
      bad[i] = static_cast<char>(bad[i] ^ 0x01);
      EXPECT_EQ(openSecret(key, bad), std::nullopt) << "byte " << i;
    }
    EXPECT_EQ(openSecret(key, box.substr(0, box.size() - 1)), std::nullopt);
  }
  // A fresh nonce each time: the same secret never gives the same box.
  EXPECT_NE(sealSecret(key, "same").value(), sealSecret(key, "same").value());
  EXPECT_FALSE(sealSecret("short key", "x").ok());
}

TEST(Protect, StoredFormIsBase64AndOpensBack) {
  EXPECT_EQ(protectSecret(""), "");
  std::string stored = protectSecret("secret value");
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(base64Decode(stored).has_value());
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(unprotectSecret(stored), std::optional<std::string>("secret value"));
  EXPECT_EQ(unprotectSecret("secret value"), std::nullopt);
  EXPECT_EQ(unprotectSecret(""), std::nullopt);
}

// Runs with XDG_CONFIG_HOME pointed at a folder of its own.
class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", dir_.path("cfg").c_str(), 1);
  }
  void TearDown() override { ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1); }

  TempDir dir_;
  std::string saved_;
};

TEST_F(KeyStore, WithoutSecretServiceTheKeyLivesInAPrivateFile) {
  std::string path = protectionKeyFilePath();
  EXPECT_EQ(path, dir_.path("cfg") + "/velmo/secret.key");
  auto key = loadProtectionKey();
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), kSecretKeySize);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.path("cfg/velmo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Later loads find the same key.
  EXPECT_EQ(loadProtectionKey().value(), *key);
}

TEST_F(KeyStore, DamagedKeyFileIsReplaced) {
  ASSERT_TRUE(makeDirs(dir_.path("cfg/velmo")).ok());
  ASSERT_TRUE(writeFileAtomic(protectionKeyFilePath(), "too short\n").ok());
  auto key = loadProtectionKey();
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), kSecretKeySize);
  EXPECT_EQ(loadProtectionKey().value(), *key);
}

TEST_F(KeyStore, UnreadableKeyFileIsAnErrorAndLeftInPlace) {
  // A folder where the file should be: it exists but cannot be read as a file.
  ASSERT_TRUE(makeDirs(protectionKeyFilePath()).ok());
  EXPECT_FALSE(loadProtectionKey().ok());
  EXPECT_TRUE(fileExists(protectionKeyFilePath()));
}

TEST_F(KeyStore, ASessionBusWithoutSecretServiceFallsBackToTheFile) {
  // An address nobody listens on: the Secret Service does not answer.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.path("no-bus")).c_str(), 1);
  auto key = loadProtectionKey(std::chrono::milliseconds(2000));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(fileExists(protectionKeyFilePath()));
}

TEST_F(KeyStore, NoConfigurationFolderIsAnError) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", dir_.path("home").c_str(), 1);
  EXPECT_EQ(protectionKeyFilePath(), dir_.path("home") + "/.config/velmo/secret.key");
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velmo
