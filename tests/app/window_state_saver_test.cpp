// When the main window's place is written: a while after the last change, at once when asked, never
// while another process owns the file. (The file itself: window_state_file_test.cpp.)

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window_state_saver.h"

namespace {

using korvanta::WindowPlacement;
using korvanta::WindowPosition;
using namespace std::chrono_literals;

WindowPlacement at(int x, int y, int w, int h, bool maximized = false) {
  return {WindowPosition{x, y}, w, h, maximized, false};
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
