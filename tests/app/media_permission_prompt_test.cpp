// The camera and microphone prompt's texts, made without a window.
#include <gtest/gtest.h>

#include "app/media_permission_prompt.h"

namespace {

using korvanta::shell::AlertLevel;
using korvanta::shell::MediaPermissionRequest;

TEST(MediaPermissionPrompt, NamesTheDevicesAndTheAskingPage) {
  struct Case {
    MediaPermissionRequest request;
    const char* title;
    const char* message;
  } cases[] = {
      {{"https://chart.brevmarkapp.com", true, true}, "允许使用摄像头和麦克风？",
       "https://chart.brevmarkapp.com 请求使用摄像头和麦克风。"},
      {{"https://chart.brevmarkapp.com", true, false}, "允许使用摄像头？",
       "https://chart.brevmarkapp.com 请求使用摄像头。"},
      {{"http://127.0.0.1", false, true}, "允许使用麦克风？", "http://127.0.0.1 请求使用麦克风。"},
      {{"https://a.example:8443", false, false}, "允许使用麦克风？", "https://a.example:8443 请求使用麦克风。"},
      {{std::nullopt, true, false}, "允许使用摄像头？", "此页面 请求使用摄像头。"},
  };
  for (const auto& c : cases) {
    auto alert = korvanta::media_permission_prompt(c.request);
    // Two of the titles occur in two rows each, so the message is printed to tell which row
    // failed.
    EXPECT_EQ(alert.title, c.title) << c.message;
    EXPECT_EQ(alert.message, c.message);
    EXPECT_EQ(alert.level, AlertLevel::Info);
    // The first button allows; the backend denies on any other answer.
    EXPECT_EQ(alert.buttons, (std::vector<std::optional<std::string>>{"允许", "拒绝"}));
  }
}

}  // namespace
