#pragma once
// Runs a TestPlatform's event loop on a thread of its own, which becomes the main thread; the test's
// thread is then an ordinary worker that may wait for dialogs.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_platform.h"

namespace korvanta::testing {

class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] {
      ASSERT_TRUE(platform.create_event_loop().ok());
      platform.run_event_loop([](const shell::LoopEvent&) {});
    });
    ASSERT_TRUE(platform.wait_until_running());
  }
  void TearDown() override { stop_loop(); }

  void stop_loop() {
    if (!loop_.joinable()) return;
    platform.post_exit_request(std::nullopt);
    loop_.join();
  }

  void open_window(const std::string& label) {
    shell::WindowRequest request;
    request.settings.label = label;
    ASSERT_TRUE(platform.run_on_main([&] { ASSERT_TRUE(platform.create_window(request).ok()); }));
  }

  // Kept for the whole process, never destroyed: a dialog's display thread is detached and may reach the
  // platform after its test has ended, as in the program, whose platform lives until the process ends.
  // The list keeps them reachable, so that a leak checker does not count them.
  static TestPlatform& kept_platform() {
    static auto* kept = new std::vector<std::unique_ptr<TestPlatform>>;
    return *kept->emplace_back(std::make_unique<TestPlatform>());
  }

  TestPlatform& platform = kept_platform();
  std::thread loop_;
};

}  // namespace korvanta::testing
