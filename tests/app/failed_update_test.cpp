// The version that did not start, remembered in the program's data folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/failed_update.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

class FailedUpdateTest : public ::testing::Test {
 protected:
  // Runs before each test, since the environment belongs to the whole process and a value set by
  // one test would otherwise reach the next.
  void SetUp() override {
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  // Must stand before root_, which is initialised from it: members are built in the order they are
  // declared.
  korvanta::testing::ScratchDir scratch_{"korvanta-failed"};
  const fs::path root_ = scratch_.path();
};

TEST_F(FailedUpdateTest, LivesBesideTheWebsiteDataAndIsReadBack) {
  EXPECT_EQ(korvanta::failed_update_file("com.example.app"), root_ / "home/.local/share/com.example.app/failed-update");
  // Nothing in the test creates this data folder, so remembering a version has to work without
  // one.
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EXPECT_EQ(korvanta::failed_update_file("com.example.app"), root_ / "data/com.example.app/failed-update");

  EXPECT_EQ(korvanta::failed_update_version("com.example.app"), std::nullopt);
  korvanta::remember_failed_update("com.example.app", "0.3.0");
  EXPECT_EQ(korvanta::failed_update_version("com.example.app"), "0.3.0");
  // The newer version replaces the older one, and its pre-release and build parts come back
  // unaltered.
  korvanta::remember_failed_update("com.example.app", "0.3.1-beta.2+build.7");
  EXPECT_EQ(korvanta::failed_update_version("com.example.app"), "0.3.1-beta.2+build.7");
  // Another program's record is its own.
  EXPECT_EQ(korvanta::failed_update_version("com.example.other"), std::nullopt);
}

}  // namespace
