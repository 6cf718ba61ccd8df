// The end of the process and a hand-over under way: the end waits for the hand-over's judgement, and the
// hand-over hears that the end has begun.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "app/handover_latch.h"

namespace korvanta {
namespace {

TEST(HandoverLatch, TheEndWaitsForTheHandOverAndTellsItTheEndHasBegun) {
  HandoverLatch latch;
  std::optional<HandoverLatch::Hold> hold(std::in_place, latch);
  EXPECT_FALSE(latch.ending());
  std::atomic<bool> judged{false};
  // The hand-over judges once it hears of the end; a wake-up that is never sent would hang the end.
  std::thread handover([&] {
    while (!latch.ending()) std::this_thread::yield();
    judged = true;
    hold.reset();
  });
  latch.end_and_wait(std::chrono::hours(1));
  EXPECT_TRUE(judged);
  handover.join();
}

TEST(HandoverLatch, WithoutAHandOverHeldTheEndGoesOnAtOnce) {
  HandoverLatch none;
  none.end_and_wait(std::chrono::hours(1));
  EXPECT_TRUE(none.ending());

  // Released before it goes: the hand-over is about to end the process itself.
  HandoverLatch released;
  HandoverLatch::Hold hold(released);
  hold.release();
  released.end_and_wait(std::chrono::hours(1));
  EXPECT_TRUE(released.ending());
}

TEST(HandoverLatch, AHandOverThatNeverJudgesHoldsTheEndNoLongerThanTheLimit) {
  HandoverLatch latch;
  HandoverLatch::Hold hold(latch);
  latch.end_and_wait(std::chrono::milliseconds(1));
  EXPECT_TRUE(latch.ending());
}

}  // namespace
}  // namespace korvanta
