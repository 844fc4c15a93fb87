// The dev backend's probe trusts a certificate only through the dev CA, without GIO's default
// database: that one parses the system's whole certificate store and keeps it for the program's
// life.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <malloc.h>

#include "common/files.h"
#include "shell/dev_trust_gtk.h"
#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

// Bytes malloc has handed out and not had back, over all arenas.
size_t heapInUse() { return mallinfo2().uordblks; }

TEST(DevTrust, TrustsTheServerThroughTheDevCAWithoutKeepingTheSystemStore) {
  TempDir tmp;
  testing::DevBackend backend(tmp.path("backend"));
  ASSERT_TRUE(backend.ok());
  const std::string api = "https://127.0.0.1:" + std::to_string(backend.apiPort());
  // GIO's TLS module and its library set themselves up at the first use, whatever the probe does.
  ASSERT_TRUE(g_tls_backend_supports_tls(g_tls_backend_get_default()));

  const size_t before = heapInUse();
  std::vector<DevCertificate> trusted = probeDevCertificates(backend.caFile(), {api});
  const size_t kept = heapInUse() - std::min(before, heapInUse());
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].host, "127.0.0.1");
  // The system's store held 3.4 MiB once parsed; the probe's own certificates are a few KiB.
  EXPECT_LT(kept, 1024u * 1024u) << kept << " bytes kept";
}

TEST(DevTrust, AnotherCATrustsNothing) {
  TempDir tmp;
  testing::DevBackend backend(tmp.path("backend"));
  testing::DevBackend other(tmp.path("other"));
  ASSERT_TRUE(backend.ok());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(probeDevCertificates(other.caFile(), {"127.0.0.1:" + std::to_string(backend.apiPort())}).empty());
}

}  // namespace
}  // namespace velmo
