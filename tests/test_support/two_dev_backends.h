// Two dev backends for a test suite, each with a CA of its own (made in its state folder) and a
// server certificate that CA signed: `mine_`, whose CA a test trusts, and `other_`, whose server
// it must refuse. Started once per suite; a fixture derives from this one.
#pragma once

#include <gtest/gtest.h>

#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace velmo::testing {

class TwoDevBackendsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    mine_ = new DevBackend(dir_->path("mine"));
    other_ = new DevBackend(dir_->path("other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete mine_;
    delete dir_;
    other_ = mine_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(mine_->ok() && other_->ok()) << "the dev backends did not start"; }

  static inline TempDir* dir_ = nullptr;
  static inline DevBackend* mine_ = nullptr;
  static inline DevBackend* other_ = nullptr;
};

}  // namespace velmo::testing
