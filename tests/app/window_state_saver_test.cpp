// The main window's place on disk (beside the program's other data, replaced whole) and when it is
// written (a while after the last change, at once when asked, never while another process owns it).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/failed_update.h"
#include "app/window_state_file.h"
#include "app/window_state_saver.h"

namespace {

namespace fs = std::filesystem;
using korvanta::WindowPlacement;
using korvanta::WindowPosition;
using namespace std::chrono_literals;

WindowPlacement at(int x, int y, int w, int h, bool maximized = false) {
  return {WindowPosition{x, y}, w, h, maximized, false};
}

class WindowStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvanta-window-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& contents) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << contents;
  }
  fs::path file() const { return root_ / "data/com.example.app/window-state.json"; }
  fs::path root_;
};

TEST_F(WindowStateFileTest, LivesBesideTheProgramsOtherDataAndIsReplacedWhole) {
  EXPECT_EQ(korvanta::window_state_file("com.example.app"), file());
  EXPECT_EQ(korvanta::window_state_file("com.example.app").parent_path(),
            korvanta::failed_update_file("com.example.app").parent_path());

  EXPECT_EQ(korvanta::read_window_state("com.example.app"), std::nullopt) << "nothing saved yet";
  ASSERT_TRUE(korvanta::write_window_state("com.example.app", at(-1920, 40, 1000, 700, true)).ok())
      << "the folder is made when missing";
  EXPECT_EQ(korvanta::read_window_state("com.example.app"), at(-1920, 40, 1000, 700, true));
  ASSERT_TRUE(korvanta::write_window_state("com.example.app", at(5, 6, 900, 650)).ok());
  EXPECT_EQ(korvanta::read_window_state("com.example.app"), at(5, 6, 900, 650));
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
  const auto failed = korvanta::write_window_state("com.example.app", at(9, 9, 900, 600));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find(file().string()), std::string::npos) << failed.error().message;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"window-state.json"});

  // The data folder cannot be made: a file stands where it would be.
  const fs::path blocked = root_ / "blocked";
  std::ofstream(blocked) << "not a folder";
  setenv("XDG_DATA_HOME", blocked.c_str(), 1);
  EXPECT_FALSE(korvanta::write_window_state("com.example.app", at(9, 9, 900, 600)).ok());
}

// Records every write; a write may be made to wait until the test lets it finish.
class Writes {
 public:
  korvanta::WindowStateSaver::Write writer() {
    return [this](const WindowPlacement& p) {
      std::unique_lock lock(mutex_);
      started_.push_back(p);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !blocked_; });
      done_.push_back(p);
      log_.push_back("written");
      changed_.notify_all();
    };
  }
  std::vector<WindowPlacement> done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  bool wait_for(std::size_t started, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_.size() >= started; });
  }
  bool wait_done(std::size_t count, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_.size() >= count; });
  }
  void block(bool b) {
    std::lock_guard lock(mutex_);
    blocked_ = b;
    changed_.notify_all();
  }
  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WindowPlacement> started_, done_;
  std::vector<std::string> log_;
  bool blocked_ = false;
};

// A quiet time no test waits out: only a flush writes.
constexpr auto kForever = std::chrono::hours(1);

TEST(WindowStateSaver, ManyChangesMakeOneWriteOfTheLast) {
  Writes writes;
  korvanta::WindowStateSaver saver(writes.writer(), kForever, std::nullopt);
  for (int x = 0; x < 50; ++x) saver.changed(at(x, 0, 1000, 700));
  EXPECT_TRUE(writes.done().empty()) << "nothing before the quiet time";
  saver.flush();
  EXPECT_EQ(writes.done(), std::vector<WindowPlacement>{at(49, 0, 1000, 700)});
  saver.flush();
  EXPECT_EQ(writes.done().size(), 1u) << "nothing new to write";
}

TEST(WindowStateSaver, WritesOnItsOwnOnceTheWindowStaysStill) {
  Writes writes;
  korvanta::WindowStateSaver saver(writes.writer(), 20ms, std::nullopt);
  saver.changed(at(1, 2, 1000, 700));
  ASSERT_TRUE(writes.wait_done(1));
  saver.changed(at(3, 4, 1000, 700, true));
  ASSERT_TRUE(writes.wait_done(2));
  EXPECT_EQ(writes.done(), (std::vector<WindowPlacement>{at(1, 2, 1000, 700), at(3, 4, 1000, 700, true)}));
}

TEST(WindowStateSaver, BackWhereTheFileSaysWritesNothing) {
  Writes writes;
  korvanta::WindowStateSaver saver(writes.writer(), kForever, at(1, 2, 1000, 700));
  saver.changed(at(1, 2, 1000, 700));
  saver.flush();
  saver.changed(at(8, 8, 1000, 700));
  saver.changed(at(1, 2, 1000, 700));
  saver.flush();
  EXPECT_TRUE(writes.done().empty());
}

TEST(WindowStateSaver, AFlushWaitsForTheWriteUnderWay) {
  Writes writes;
  korvanta::WindowStateSaver saver(writes.writer(), 0ms, std::nullopt);
  writes.block(true);
  saver.changed(at(1, 2, 1000, 700));
  ASSERT_TRUE(writes.wait_for(1)) << "the saver's own write started";
  auto flushed = std::async(std::launch::async, [&] {
    saver.flush();
    writes.note("flushed");
  });
  writes.block(false);
  flushed.get();
  EXPECT_EQ(writes.log(), (std::vector<std::string>{"written", "flushed"}));
}

TEST(WindowStateSaver, HeldItWritesWhatWasPendingAndThenNothingUntilReleased) {
  Writes writes;
  korvanta::WindowStateSaver saver(writes.writer(), kForever, std::nullopt);
  saver.changed(at(1, 2, 1000, 700));
  saver.hold();
  EXPECT_EQ(writes.done(), std::vector<WindowPlacement>{at(1, 2, 1000, 700)}) << "on disk when hold returns";
  saver.changed(at(3, 4, 1000, 700));
  saver.flush();
  EXPECT_EQ(writes.done().size(), 1u) << "another process owns the file now";
  saver.release();
  saver.flush();
  EXPECT_EQ(writes.done(), (std::vector<WindowPlacement>{at(1, 2, 1000, 700), at(3, 4, 1000, 700)}));
}

}  // namespace
