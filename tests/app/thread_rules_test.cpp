// The seam's thread rules are checked in test builds: a call that would wait for the main thread on the
// main thread ends the process, naming the rule, instead of hanging the event loop.

#include <gtest/gtest.h>

#include "shell/platform.h"
#include "support/loop_fixture.h"

namespace {

class ThreadRulesTest : public korvanta::testing::LoopFixture {};

TEST_F(ThreadRulesTest, WaitingForTheMainThreadFromTheMainThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform.run_on_main([this] { korvanta::shell::post_and_wait(platform, [] {}); });
      },
      "thread rule broken \\(never on the main thread\\) at .*platform.h");
  // From any other thread it runs the work and returns.
  bool ran = false;
  EXPECT_TRUE(korvanta::shell::post_and_wait(platform, [&ran] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
