// The desktop proxy a crashed run left set is put back once per process: by the desktop start
// before the loop (restoreSystemState), or by startup when nothing did it before.
#include <gtest/gtest.h>

#include <memory>

#include "app_fixture.h"
#include "sysproxy/fake_proxy_store.h"
#include "sysproxy/sysproxy.h"

namespace velmo::testing {
namespace {

class AppSystemStateTest : public AppTest {
 protected:
  void TearDown() override {
    AppTest::TearDown();
    setProxyStore(nullptr);
  }
  // Our own proxy on the default connection, with no backup: what a crashed run leaves.
  void leaveOurs() {
    store_->conns[""] = connProxy{"", kProxyTypeDirect | kProxyTypeProxy, ourProxyServer(18080, 18081), "", ""};
  }
  bool ours() { return isOurProxy(store_->conns[""]); }

  std::shared_ptr<test::FakeProxyStore> store_ = std::make_shared<test::FakeProxyStore>();
};

TEST_F(AppSystemStateTest, RestoredOnceBeforeStartupOrByIt) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "before startup" : "by startup");
    setProxyStore(store_);
    leaveOurs();
    build();
    if (early) {
      app->restoreSystemState();
      EXPECT_FALSE(ours());
      // A setting of ours made after that (a connect) is not undone by startup.
      leaveOurs();
    }
    app->startup(&shell);
    EXPECT_EQ(ours(), early);
    app->restoreSystemState();
    EXPECT_EQ(ours(), early);
    app->shutdown();
    app.reset();
  }
}

}  // namespace
}  // namespace velmo::testing
