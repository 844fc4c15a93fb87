// Per-process and per-test surroundings of the system-proxy tests: GSettings on its keyfile
// backend under a temporary XDG_CONFIG_HOME (fixed for the process, since GLib reads it once),
// a fresh data folder per test, and the proxy settings put back to their defaults.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace velmo::test {

// Sets the environment on first use; call before anything touches GLib.
const std::string& configHome();
std::string keyfilePath();
std::string kioslavercPath();
std::string runOnceEntry();

// GNOME's proxy keys as a user sees them.
struct GnomeEndpoint {
  std::string host;
  int port = 0;
  bool operator==(const GnomeEndpoint&) const = default;
};
struct GnomeState {
  std::string mode = "none";
  std::string autoconfigUrl;
  std::vector<std::string> ignoreHosts{"localhost", "127.0.0.0/8", "::1"};
  bool useSameProxy = true;
  GnomeEndpoint http{"", 8080}, https{"", 0}, socks{"", 0};
  bool operator==(const GnomeState&) const = default;
};
void PrintTo(const GnomeState& s, std::ostream* os);

// A manual proxy of the user's in which every key differs from our setting.
GnomeState manualUser();

// Through the process's GSettings backend.
GnomeState readGnome();
void writeGnome(const GnomeState& s);
void resetGnome();
// Straight from the keyfile, for changes made by another process.
GnomeState readGnomeFromFile();

// Sets up the environment, resets GNOME's keys, removes kioslaverc and the one-shot entry,
// points LOCALAPPDATA at a fresh folder and goes back to the platform's proxy store.
class SysproxyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dataDir() const { return data_.path("Velmo"); }
  std::string backupPath() const { return data_.path("Velmo/proxy_backup.json"); }

  TempDir data_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

}  // namespace velmo::test
