#include "app/update_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/failed_update.h"
#include "app/relaunch.h"
#include "app/shell_handle.h"
#include "app/window_place.h"
#include "app/window_state_saver.h"
#include "system/process_launch.h"
#include "system/system_error.h"
#include "updater/bundle_replace.h"
#include "updater/update_service.h"

namespace korvanta {
namespace {

int ready_descriptor = -1;

std::string what_happened(const std::string& version, const system::WatchOutcome& outcome) {
  const std::string subject = "The new version " + version;
  if (outcome.kind == system::WatchOutcome::Kind::Signalled) {
    const char* name = strsignal(outcome.code);
    return subject + " was ended by signal " + std::to_string(outcome.code) + (name ? std::string(" (") + name + ")" : "") +
           " while it started";
  }
  return subject + " ended with exit status " + std::to_string(outcome.code) + " while it started";
}

}  // namespace

void take_ready_descriptor() {
  const char* text = std::getenv(kReadyDescriptorVariable);
  if (text == nullptr) return;
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, fd);
  unsetenv(kReadyDescriptorVariable);
  if (ec != std::errc() || stop != end || fd < 3) return;
  // Only an open descriptor, and none that anything this process starts inherits.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
  ready_descriptor = fd;
}

void tell_predecessor_ready() {
  if (ready_descriptor < 0) return;
  const char ready = 1;
  ssize_t n;
  do n = write(ready_descriptor, &ready, 1);
  while (n < 0 && errno == EINTR);
  close(ready_descriptor);
  ready_descriptor = -1;
}

Result<void> hand_over_to_update(const ShellHandle& handle, updater::Installation& installation,
                                 const std::string& version, std::chrono::milliseconds limit) {
  AppState& state = handle.state();
  shell::Platform& platform = handle.platform();

  // Step aside: no window, no web view holding the website data store, no claim on the one instance.
  // Where the window was is on disk before the new version starts and reads it, and this process writes
  // it no more (hiding the window is no change of place).
  shell::post_and_wait(platform, [&platform] { platform.suspend_windows(); });
  if (state.window_state) state.window_state->hold();
  platform.release_single_instance();

  int pipe_ends[2];
  std::string failure;
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    failure = "The new version " + version + " could not be started: " + system::error_text(errno);
  } else {
    system::LaunchOptions options;
    options.extra_environment = {std::string(kReadyDescriptorVariable) + "=" + std::to_string(pipe_ends[1])};
    options.inherited_fd = pipe_ends[1];
    options.reap = false;
    auto launched = launch_again(state.launcher, state.launch, options);
    close(pipe_ends[1]);
    if (!launched) {
      failure = "The new version " + version + " could not be started: " + launched.error().message;
    } else if (*launched) {
      const auto outcome = system::watch(**launched, pipe_ends[0], limit);
      using Kind = system::WatchOutcome::Kind;
      const bool works = outcome.kind == Kind::Ready || outcome.kind == Kind::StillRunning ||
                         (outcome.kind == Kind::Exited && outcome.code == 0);
      if (!works) failure = what_happened(version, outcome);
    }
    close(pipe_ends[0]);
  }

  if (failure.empty()) {
    installation.discard();
    handle.end_for_restart();
  }

  // Take the application back.
  std::string text;
  if (auto undone = installation.roll_back(handle.updates().privileged_runner()); undone) {
    text = failure + "; the previous version was kept.";
    installation.discard();  // the failed new bundle, now where the old one waited
  } else {
    text = failure + ", and putting the previous version back failed (" + undone.error().message +
           "); the new version stays installed.";
    // The old bundle stays where it waits (the working folder, for the sweep to put back should the
    // install location go missing; on the administrator path, beside the bundle until this process ends).
    if (installation.privileged()) installation.discard();
  }
  remember_failed_update(state.config.identifier, version);
  shell::post_and_wait(platform, [&state, &platform] {
    // Back where it was, not where the window system puts a window that shows again.
    if (state.window_place) (void)platform.place_window(kKeptPlaceWindow, state.window_place->placement());
    platform.resume_windows();
  });
  if (state.window_state) state.window_state->release();
  platform.claim_single_instance(state.config.identifier);
  return make_error(text);
}

}  // namespace korvanta
