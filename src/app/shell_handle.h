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

  // Ends the process and starts the application again from the bundle on disk. On the main thread it
  // relaunches at once; on any other thread it asks the event loop to end (the Exit step relaunches)
  // and blocks the caller for ever.
  [[noreturn]] void restart() const;

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace korvanta
