#pragma once
// When the main window's place is written: a while after it last changed (a drag or a resize makes many
// changes and one write, once it ends), on a thread of its own so that the main thread never waits for
// the disk; at once when the program ends; and not at all while another process owns the file (the new
// version, during an update's hand-over).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "config/window_state.h"

namespace korvanta {

// How long the window must stay as it is before its place is written.
inline constexpr std::chrono::milliseconds kWindowStateQuiet{500};

class WindowStateSaver {
 public:
  // Writes one placement; called on the saver's thread or on the thread that flushes, never on two at
  // once. A failed write is not retried: the next change writes again.
  using Write = std::function<void(const WindowPlacement&)>;

  // `on_disk`: what the file holds already; nothing is written while the place stays that.
  WindowStateSaver(Write write, std::chrono::milliseconds quiet, std::optional<WindowPlacement> on_disk);
  ~WindowStateSaver();
  WindowStateSaver(const WindowStateSaver&) = delete;
  WindowStateSaver& operator=(const WindowStateSaver&) = delete;

  // Any thread. The place to come back to is now this; written once it has stayed so for the quiet time.
  void changed(const WindowPlacement& placement);
  // Any thread. Writes what is not yet written, now, and returns once it is (a write already under way
  // included). Nothing while held.
  void flush();
  // Any thread. Flushes, then writes nothing more until release: another process is about to read the
  // file and may write it.
  void hold();
  // Writes again; a change made while held is written after the quiet time.
  void release();

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void write_pending(std::unique_lock<std::mutex>& lock);

  const Write write_;
  const std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<WindowPlacement> on_disk_;  // the latest placement handed to a write
  std::optional<WindowPlacement> pending_;  // not yet handed to a write
  Clock::time_point due_;
  bool writing_ = false;
  bool held_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvanta
