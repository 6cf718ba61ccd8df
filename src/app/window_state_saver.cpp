/*
 * One mutex guards the pending placement, its due time and the flags, and one condition variable
 * wakes whoever waits on them. changed() records a placement and moves the due time, and the
 * thread in run() sleeps until that time has passed. flush() and hold() write on the caller's
 * thread instead, once a write under way has ended.
 */
#include "app/window_state_saver.h"

#include <system_error>

namespace korvanta {

WindowStateSaver::WindowStateSaver(Write write, std::chrono::milliseconds quiet, std::optional<WindowPlacement> on_disk)
    : write_(std::move(write)), quiet_(quiet), on_disk_(std::move(on_disk)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to spare: the place is still written when the program ends.
  }
}

WindowStateSaver::~WindowStateSaver() {
  {
    // Set under the lock, so that run() cannot miss it between its check and its wait. A pending
    // placement is not written here; that takes a flush() beforehand.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WindowStateSaver::changed(const WindowPlacement& placement) {
  {
    std::lock_guard lock(mutex_);
    if (on_disk_ && placement == *on_disk_) {
      pending_.reset();  // back where the file says
    } else {
      pending_ = placement;
      // Each change restarts the wait: with 500 ms, changes at 0, 200 and 400 ms lead to one write
      // at 900 ms.
      due_ = Clock::now() + quiet_;
    }
  }
  changed_.notify_all();
}

void WindowStateSaver::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !writing_; });
  if (pending_ && !held_) write_pending(lock);
}

void WindowStateSaver::hold() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !writing_; });
  if (pending_) write_pending(lock);
  held_ = true;
}

void WindowStateSaver::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    due_ = Clock::now() + quiet_;
  }
  changed_.notify_all();
}

void WindowStateSaver::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!pending_ || held_ || writing_) {
      changed_.wait(lock);
    } else if (Clock::now() < due_) {
      changed_.wait_until(lock, due_);
    } else {
      write_pending(lock);
    }
  }
}

// With the lock held and no write under way; returns with the lock held again.
void WindowStateSaver::write_pending(std::unique_lock<std::mutex>& lock) {
  const WindowPlacement placement = *pending_;
  pending_.reset();
  on_disk_ = placement;
  writing_ = true;
  // The lock is let go so that changed() need not wait for the disk; `writing_` keeps a second
  // write out meanwhile.
  lock.unlock();
  write_(placement);
  lock.lock();
  writing_ = false;
  changed_.notify_all();
}

}  // namespace korvanta
