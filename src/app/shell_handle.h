#pragma once
// A cloneable handle to the running application; may be copied to and used from any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/app_state.h"

namespace korvanta {

// Travels with the exit request of a restart and tells it apart from an ordinary one; it never becomes
// the process's exit status.
inline constexpr std::int32_t kRestartExitCode = 2147483647;

class ShellHandle {
 public:
  explicit ShellHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  const AppConfig& config() const { return state_->config; }
  shell::Platform& platform() const { return state_->platform; }
  page_services::DialogService& dialogs() const { return *state_->dialogs; }
  updater::UpdateService& updates() const { return *state_->updates; }
  AppState& state() const { return *state_; }

  // Any thread; false when the event loop no longer runs.
  bool post_exit_request(std::optional<std::int32_t> code = std::nullopt) const {
    return state_->platform.post_exit_request(code);
  }

  // Starts the application again from the bundle on disk, then ends this process with status 0: at once
  // on the main thread; from any other thread by ending the event loop, while the caller blocks for
  // ever. The new process is started first, so nothing this one still does delays it. Returns only
  // when the new process could not be started (with the system's text), and this process then keeps
  // running.
  Result<void> restart() const;

  // The end of a restart, for a caller that started the new process itself: ends this process with
  // status 0 (from another thread: by ending the event loop, while the caller blocks for ever).
  [[noreturn]] void end_for_restart() const;

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace korvanta
