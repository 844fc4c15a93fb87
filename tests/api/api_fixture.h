// One dev backend per test suite, a fresh Store and apiClient per test, the settings file and
// the key file in the test's own folders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "api/api_client.h"
#include "common/files.h"
#include "store/store.h"
#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace velmo {

class BackendFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ::setenv("XDG_CONFIG_HOME", dir_->path("config").c_str(), 1);
    ::setenv("HOME", dir_->path("home").c_str(), 1);
    // No Secret Service: the key file under XDG_CONFIG_HOME is used.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_->path("no-bus")).c_str(), 1);
    backend_ = new testing::DevBackend(dir_->path("backend"));
    if (backend_->ok()) ::setenv("VELMO_EXTRA_CA", backend_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(backend_->ok()) << "the dev backend did not start";
    backend_->control("/control/reset", Json::object());
    (void)makeDirs(local_.path("data"));
    store_ = Store::loadStore(settingsPath());
    api_ = makeClient(backend_->apiBase());
  }

  std::shared_ptr<apiClient> makeClient(const std::string& base) {
    auto c = std::make_shared<apiClient>(store_, [this] { return proxyPort_.load(); }, base);
    c->setOnLogout([this] { ++logouts_; });
    c->setOnUser([this](const RawJson& u) {
      ++userEvents_;
      lastUser_ = u;
    });
    return c;
  }
  // A base where nothing listens: every request fails at the transport level.
  std::shared_ptr<apiClient> offlineClient() { return makeClient("https://127.0.0.1:1"); }

  std::string settingsPath() const { return local_.path("data/settings.json"); }
  std::string settingsBytes() const { return readFile(settingsPath()).valueOr(""); }
  testing::DevBackend& backend() { return *backend_; }

  // Registers and signs in through the client.
  void signIn(const std::string& name) {
    auto r = api_->doRequest("POST", "/api/v1/auth/register",
                             dumpJson(Json{{"username", name}, {"password", "secret12"}}), false);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200);
    userEvents_ = 0;
  }
  void forceAnswer(const Json& o) { backend_->control("/control/status", o); }

  static TempDir* dir_;
  static testing::DevBackend* backend_;
  TempDir local_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<apiClient> api_;
  std::atomic<int> proxyPort_{0};
  std::atomic<int> logouts_{0};
  std::atomic<int> userEvents_{0};
  RawJson lastUser_;
};

inline TempDir* BackendFixture::dir_ = nullptr;
inline testing::DevBackend* BackendFixture::backend_ = nullptr;

}  // namespace velmo
