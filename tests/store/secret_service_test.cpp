#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/base64.h"
#include "common/files.h"
#include "fake_secret_service.h"
#include "store/key_store.h"
#include "store/secret_box.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

// GLib and libsecret keep one session-bus connection per process, so every test here shares one
// bus for the life of the process (also across --gtest_repeat).
class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static FakeSecretService service;
    service_ = &service;
  }
  static void TearDownTestSuite() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  void SetUp() override {
    ASSERT_FALSE(service_->address().empty()) << "private dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service_->address().c_str(), 1);
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", dir_.path("cfg").c_str(), 1);
    service_->setSilent(false);
    service_->clear();
  }
  void TearDown() override {
    service_->setSilent(false);
    ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
  }

  static FakeSecretService* service_;
  TempDir dir_;
  std::string saved_;
};

FakeSecretService* SecretService::service_ = nullptr;

TEST_F(SecretService, KeepsTheKeyWhenItAnswers) {
  auto key = loadProtectionKey();
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), kSecretKeySize);
  EXPECT_FALSE(fileExists(protectionKeyFilePath()));
  auto items = service_->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes["purpose"], "settings-secrets");
  EXPECT_EQ(base64Decode(items[0].secret), std::optional<std::string>(*key));
  // The next start finds it there.
  EXPECT_EQ(loadProtectionKey().value(), *key);
  EXPECT_EQ(service_->items().size(), 1u);
}

TEST_F(SecretService, AKeyFileFromAnEarlierRunWins) {
  ASSERT_TRUE(makeDirs(dir_.path("cfg/velmo")).ok());
  std::string fileKey(kSecretKeySize, 'k');
  ASSERT_TRUE(writeFileAtomic(protectionKeyFilePath(), base64Encode(fileKey) + "\n").ok());
  EXPECT_EQ(loadProtectionKey().value(), fileKey);
  EXPECT_TRUE(service_->items().empty());
}

TEST_F(SecretService, ASilentServiceTimesOutToTheKeyFile) {
  service_->setSilent(true);
  auto key = loadProtectionKey(std::chrono::milliseconds(300));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), kSecretKeySize);
  EXPECT_TRUE(fileExists(protectionKeyFilePath()));
  service_->setSilent(false);
  EXPECT_EQ(loadProtectionKey().value(), *key);
}

}  // namespace
}  // namespace velmo
