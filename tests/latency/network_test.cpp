// The dev override takes "lo" as the physical network (the dialer, resolver and catalogue
// download are tested in namespaces, netns_*_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "latency/direct_network.h"

namespace velmo {
namespace {

TEST(DirectNetwork, LoopbackOverride) {
  ::setenv("VELMO_DIRECT_NETWORK", "lo", 1);
  auto n = currentDirectNetwork();
  ::unsetenv("VELMO_DIRECT_NETWORK");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->Name, "lo");
  EXPECT_EQ(n->IPv4->toString(), "127.0.0.1");
  EXPECT_EQ(n->Key.rfind(std::to_string(n->Index) + "/", 0), 0u);
  // Control binds to the adapter; an index of 0 is refused without touching the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(n->control("tcp4", fd).ok());
  directNetwork none;
  auto s = none.control("tcp6", fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "physical interface is unavailable");
  ::close(fd);
}

}  // namespace
}  // namespace velmo
