#pragma once
// Whether a hand-over to a new version is under way on a flow thread (app/update_handover.cpp), and the
// end of the process that waits for it (the Exit event in app/run.cpp): the process does not end before the
// hand-over's judgement, even when it is asked to end (a logout); once the end has begun, the hand-over
// judges at once with what it has seen.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvanta {

class HandoverLatch {
 public:
  // Held by a hand-over while it runs. release() lets the end go on before the hand-over returns (it is
  // about to end the process itself); the destructor releases what is still held.
  class Hold {
   public:
    explicit Hold(HandoverLatch& latch) : latch_(latch) {
      std::lock_guard lock(latch_.mutex_);
      latch_.running_ = true;
    }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    void release() {
      std::lock_guard lock(latch_.mutex_);
      if (!latch_.running_) return;
      latch_.running_ = false;
      latch_.done_.notify_all();
    }

   private:
    HandoverLatch& latch_;
  };

  // Any thread: whether the process has begun to end.
  bool ending() const { return ending_.load(); }

  // At the end of the process: tells a hand-over under way to judge at once, and waits for its judgement
  // up to `limit`.
  void end_and_wait(std::chrono::steady_clock::duration limit) {
    ending_ = true;
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, limit, [this] { return !running_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::atomic<bool> ending_{false};
};

}  // namespace korvanta
