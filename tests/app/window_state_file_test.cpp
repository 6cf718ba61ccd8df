// The main window's place on disk: beside the program's other data, replaced whole, and anything but
// a whole saved place read as none.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/failed_update.h"
#include "app/window_state_file.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using korvanta::WindowPlacement;
using korvanta::WindowPosition;

WindowPlacement placed_at(int x, int y, int w, int h, bool maximized = false) {
  return {WindowPosition{x, y}, w, h, maximized, false};
}

class WindowStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1); }
  void put(const std::string& contents) { korvanta::testing::write_file(file(), contents); }
  fs::path file() const { return root_ / "data/com.example.app/window-state.json"; }
  korvanta::testing::ScratchDir scratch_{"korvanta-window-state"};
  const fs::path root_ = scratch_.path();
};

TEST_F(WindowStateFileTest, LivesBesideTheProgramsOtherDataAndIsReplacedWhole) {
  EXPECT_EQ(korvanta::window_state_file("com.example.app"), file());
  EXPECT_EQ(korvanta::window_state_file("com.example.app").parent_path(),
            korvanta::failed_update_file("com.example.app").parent_path());

  EXPECT_EQ(korvanta::read_window_state("com.example.app"), std::nullopt) << "nothing saved yet";
  ASSERT_TRUE(korvanta::write_window_state("com.example.app", placed_at(-1920, 40, 1000, 700, true)).ok())
      << "the folder is made when missing";
  EXPECT_EQ(korvanta::read_window_state("com.example.app"), placed_at(-1920, 40, 1000, 700, true));
  ASSERT_TRUE(korvanta::write_window_state("com.example.app", placed_at(5, 6, 900, 650)).ok());
  EXPECT_EQ(korvanta::read_window_state("com.example.app"), placed_at(5, 6, 900, 650));
  // No temporary file is left beside it, and only its owner may read it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"window-state.json"});
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(korvanta::read_window_state("com.example.other"), std::nullopt) << "another program's is its own";
}

TEST_F(WindowStateFileTest, ACorruptEmptyOrStrangeFileIsNoSavedState) {
  const std::string whole = R"({"x":1,"y":2,"width":1000,"height":700,"maximized":false,"fullscreen":false})";
  for (const std::string& contents : {std::string(), whole.substr(0, 20), std::string("garbage"),
                                      whole + std::string(5000, ' ')}) {
    SCOPED_TRACE(contents.substr(0, 40));
    put(contents);
    EXPECT_EQ(korvanta::read_window_state("com.example.app"), std::nullopt);
  }
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(korvanta::read_window_state("com.example.app"), std::nullopt) << "a folder in its place";
}

TEST_F(WindowStateFileTest, AFailedWriteSaysWhyAndLeavesNoTemporaryFile) {
  // Something that is no file stands where it would go: the rename fails after the temporary was written.
  fs::create_directories(file() / "inside");
  const auto failed = korvanta::write_window_state("com.example.app", placed_at(9, 9, 900, 600));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find(file().string()), std::string::npos) << failed.error().message;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"window-state.json"});

  // The data folder cannot be made: a file stands where it would be.
  const fs::path blocked = root_ / "blocked";
  std::ofstream(blocked) << "not a folder";
  setenv("XDG_DATA_HOME", blocked.c_str(), 1);
  EXPECT_FALSE(korvanta::write_window_state("com.example.app", placed_at(9, 9, 900, 600)).ok());
}

}  // namespace
