#include "app/shell_handle.h"

#include <chrono>
#include <thread>

#include "app/relaunch.h"
#include "app/window_state_saver.h"
#include "page_services/channel_service.h"

namespace korvanta {

void AppState::release_resources() {
  if (channel) channel->clear();
}

Result<void> ShellHandle::restart() const {
  // The new process must be able to become the one instance the moment it starts, and find where the
  // window was on disk; this one writes it no more.
  state_->platform.release_single_instance();
  if (state_->window_state) state_->window_state->hold();
  if (auto launched = launch_again(state_->launcher, state_->launch); !launched) {
    if (state_->window_state) state_->window_state->release();
    state_->platform.claim_single_instance(state_->config.identifier);
    return launched.error();
  }
  end_for_restart();
}

void ShellHandle::end_for_restart() const {
  const bool on_main_thread = state_->platform.is_main_thread();
  if (!on_main_thread) {
    state_->restart_requested = true;
    if (state_->platform.post_exit_request(kRestartExitCode)) {
      // The main thread ends the process under this thread.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  state_->release_resources();
  terminate_process(0);
}

}  // namespace korvanta
