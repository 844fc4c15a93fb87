// Points HOME and XDG_CONFIG_HOME of the whole test process at a private folder and hides any
// session bus, so that no test reads or writes the real user's files or keyring.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace velmo {

class IsolatedHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("HOME", dir_->root().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_->path("config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_->path("run").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

}  // namespace velmo
