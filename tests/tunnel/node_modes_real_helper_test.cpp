// Hysteria2 and AnyTLS with the reference helper, which carries neither transport: it says why in
// an "Error" notice and exits, and the user sees "off" with that reason.
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"
#include "tunnel/tunnel_fixture.h"

namespace velmo::testing {
namespace {

TEST_F(TunnelTest, Hysteria2AndAnyTLSEndWithTheHelpersReason) {
  auto helper = readFile(std::string(VELMO_BUILD_DIR) + "/velmo-node");
  ASSERT_TRUE(helper.ok());
  TunnelInputs in = inputs();
  in.nodePayload = *helper;
  tunnel->setInputs(in);
  for (const char* mode : {"hysteria2", "anytls"}) {
    store->Update([&](Settings& s) {
      s.TunnelMode = mode;
      s.Hy2Servers = {Hy2Server{"n1", "US", "hysteria2://secret@192.0.2.9:443"}};
    });
    const size_t before = errorList().size();
    tunnel->Connect();
    ASSERT_TRUE(eventually([&] { return errorList().size() > before; }, 20s)) << mode;
    ASSERT_TRUE(eventually([&] { return tunnel->Snapshot().state == "off"; }, 10s)) << mode;
    const std::string message = errorList().back();
    EXPECT_EQ(message.rfind("隧道已断开：", 0), 0u) << mode << ": " << message;
    EXPECT_GT(message.size(), std::string("隧道已断开：").size()) << mode;
  }
}

}  // namespace
}  // namespace velmo::testing
