#include "app/update_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/failed_update.h"
#include "app/relaunch.h"
#include "app/shell_handle.h"
#include "app/window_place.h"
#include "app/window_state_saver.h"
#include "system/process_launch.h"
#include "system/system_error.h"
#include "system/unique_fd.h"
#include "updater/install/installation.h"
#include "updater/update_service.h"

namespace korvanta {
namespace {

namespace fs = std::filesystem;

// What the watch saw, and for a new version that found the one-instance name taken, what became of the
// instance that holds it: the new version, started again by a person meanwhile, is watched in its place
// for the rest of the time.
HandoverObservation observe(const ShellHandle& handle, pid_t pid, int ready_fd, const std::string& new_executable,
                            std::chrono::milliseconds limit) {
  using Kind = HandoverObservation::Kind;
  AppState& state = handle.state();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto outcome = system::watch(pid, ready_fd, limit, [&state] { return state.handover.ending(); });
  HandoverObservation seen;
  seen.code = outcome.code;
  switch (outcome.kind) {
    case system::WatchOutcome::Kind::Ready: seen.kind = Kind::Ready; return seen;
    case system::WatchOutcome::Kind::StillRunning: seen.kind = Kind::StillRunning; return seen;
    case system::WatchOutcome::Kind::Signalled: seen.kind = Kind::Signalled; return seen;
    case system::WatchOutcome::Kind::Interrupted: seen.kind = Kind::Interrupted; return seen;
    case system::WatchOutcome::Kind::Exited: break;
  }
  seen.kind = outcome.code == kAnotherInstanceStatus ? Kind::AnotherInstance : Kind::Exited;
  if (seen.kind != Kind::AnotherInstance) return seen;
  const auto owner = handle.platform().single_instance_owner(state.config.identifier);
  std::error_code ec;
  if (!owner || fs::read_symlink("/proc/" + std::to_string(*owner) + "/exe", ec) != fs::path(new_executable)) {
    seen.other = HandoverObservation::Other::Elsewhere;
    return seen;
  }
  seen.other = HandoverObservation::Other::FromNewBundleRunning;
  while (std::chrono::steady_clock::now() < deadline && !state.handover.ending()) {
    if (!system::process_alive(*owner)) {
      seen.other = HandoverObservation::Other::FromNewBundleEnded;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

// What the watch saw, as the log names it.
std::string seen_name(const HandoverObservation& seen) {
  using Kind = HandoverObservation::Kind;
  switch (seen.kind) {
    case Kind::NotStarted: return "not-started";
    case Kind::NoProcess: return "no-process";
    case Kind::Ready: return "ready";
    case Kind::StillRunning: return "still-running";
    case Kind::Exited: return "exited:" + std::to_string(seen.code);
    case Kind::Signalled: return "signalled:" + std::to_string(seen.code);
    case Kind::AnotherInstance:
      switch (seen.other) {
        case HandoverObservation::Other::FromNewBundleRunning: return "another-instance:new-running";
        case HandoverObservation::Other::FromNewBundleEnded: return "another-instance:new-ended";
        case HandoverObservation::Other::Elsewhere: return "another-instance:elsewhere";
      }
      break;
    case Kind::Interrupted: return "interrupted";
  }
  return "unknown";
}

const char* verdict_name(HandoverVerdict verdict) {
  switch (verdict) {
    case HandoverVerdict::Works: return "works";
    case HandoverVerdict::Fails: return "fails";
    case HandoverVerdict::Unjudged: return "unjudged";
  }
  return "unknown";
}

}  // namespace

Predecessor Predecessor::take_from_environment() {
  const char* text = std::getenv(kReadyDescriptorVariable);
  if (text == nullptr) return Predecessor(-1);
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, fd);
  unsetenv(kReadyDescriptorVariable);
  if (ec != std::errc() || stop != end || fd < 3) return Predecessor(-1);
  // Only an open descriptor, and none that anything this process starts inherits.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Predecessor(-1);
  return Predecessor(fd);
}

void Predecessor::tell_ready() {
  if (fd_ < 0) return;
  const char ready = 1;
  ssize_t n;
  do n = write(fd_, &ready, 1);
  while (n < 0 && errno == EINTR);
  close(fd_);
  fd_ = -1;
}

HandoverJudgement judge_handover(const HandoverObservation& seen, const std::string& version) {
  using Kind = HandoverObservation::Kind;
  const std::string subject = "The new version " + version;
  switch (seen.kind) {
    case Kind::Ready:
    case Kind::StillRunning:
      return {HandoverVerdict::Works, {}};
    case Kind::Exited:
      // Status 0 comes only from the new version itself: a person closed it (another process's status
      // has a number of its own, below).
      if (seen.code == 0) return {HandoverVerdict::Works, {}};
      return {HandoverVerdict::Fails, subject + " ended with exit status " + std::to_string(seen.code) + " while it started"};
    case Kind::Signalled: {
      // Asked to end (a logout, a person): no word on whether it works. A crash, or a kill, is a failure.
      if (seen.code == SIGTERM || seen.code == SIGHUP || seen.code == SIGINT) return {HandoverVerdict::Unjudged, {}};
      const char* name = strsignal(seen.code);
      return {HandoverVerdict::Fails, subject + " was ended by signal " + std::to_string(seen.code) +
                                          (name ? std::string(" (") + name + ")" : "") + " while it started"};
    }
    case Kind::AnotherInstance:
      switch (seen.other) {
        case HandoverObservation::Other::FromNewBundleRunning: return {HandoverVerdict::Works, {}};
        case HandoverObservation::Other::FromNewBundleEnded:
          return {HandoverVerdict::Fails, subject + " ended while it started"};
        case HandoverObservation::Other::Elsewhere:
          return {HandoverVerdict::Fails, subject + " did not start: another copy of the program was running"};
      }
      break;
    case Kind::NotStarted:
      return {HandoverVerdict::Fails, subject + " could not be started: " + seen.detail};
    case Kind::NoProcess:
      return {HandoverVerdict::Fails, subject + " could not be started: its program was not found"};
    case Kind::Interrupted:
      return {HandoverVerdict::Unjudged, {}};
  }
  return {HandoverVerdict::Fails, subject + " did not start"};
}

namespace {

// Starts the new version with the write end of a pipe it reports on, and watches it until it is ready, ends
// or runs out of time.
HandoverObservation start_and_observe(const ShellHandle& handle, std::chrono::milliseconds limit) {
  AppState& state = handle.state();
  HandoverObservation seen;
  auto ready = system::open_pipe(O_CLOEXEC);
  if (!ready) {
    seen.detail = ready.error().message;
    return seen;
  }
  system::LaunchOptions options;
  options.extra_environment = {std::string(kReadyDescriptorVariable) + "=" + std::to_string(ready->write.get())};
  options.inherited_fd = ready->write.get();
  options.reap = false;
  auto launched = launch_again(state.launcher, state.launch, options);
  ready->write.reset();  // the new version's copy is the only writer left: its end tells its end
  if (!launched) {
    seen.detail = launched.error().message;
  } else if (!*launched) {
    seen.kind = HandoverObservation::Kind::NoProcess;
  } else {
    const std::string executable = state.launch.executable ? relaunch_target(*state.launch.executable) : "";
    seen = observe(handle, **launched, ready->read.get(), executable, limit);
  }
  return seen;
}

}  // namespace

Result<void> hand_over_to_update(const ShellHandle& handle, updater::Installation& installation,
                                 const std::string& version, std::chrono::milliseconds limit) {
  AppState& state = handle.state();
  shell::Platform& platform = handle.platform();
  KORVANTA_CHECK_NOT_MAIN_THREAD(platform);  // it waits for the main thread, and for the new version
  // The process does not end before the judgement (see the Exit event in run.cpp).
  HandoverLatch::Hold running(state.handover);
  // The new version writes the same log while this one watches it (system/append_log.h).
  const updater::UpdateLog log = state.updates ? state.updates->log() : updater::UpdateLog{};
  log.handover_started(version);
  auto step = log.step("handover");

  // Step aside: no window, no web view holding the website data store, no claim on the one instance.
  // Where the window was is on disk before the new version starts and reads it, and this process writes
  // it no more (hiding the window is no change of place).
  shell::post_and_wait(platform, [&platform] { platform.suspend_windows(); });
  if (state.window_state) state.window_state->hold();
  platform.release_single_instance();

  const HandoverObservation seen = start_and_observe(handle, limit);
  const HandoverJudgement judged = judge_handover(seen, version);
  step.ended();
  log.verdict(verdict_name(judged.verdict), version, seen_name(seen), judged.what_happened);
  if (!seen.detail.empty()) log.error("handover", make_error(seen.detail));
  if (judged.verdict == HandoverVerdict::Works) {
    installation.discard();
    running.release();
    handle.end_for_restart();
  }
  if (judged.verdict == HandoverVerdict::Unjudged) {
    // Nothing is known: the new version stays, and confirms itself once it runs.
    installation.leave_unjudged();
    running.release();
    handle.end_for_restart();
  }

  // Take the application back.
  std::string text;
  auto undone = installation.roll_back();
  log.rolled_back(version, undone);
  if (undone) {
    text = judged.what_happened + "; the previous version was kept.";
  } else {
    text = judged.what_happened + ", and putting the previous version back failed (" + undone.error().message +
           "); the new version stays installed.";
    // The old bundle stays where it waits, with the record of the hand-over marked as rolling back: the
    // next start of the program puts it back.
    installation.leave_unjudged();
  }
  remember_failed_update(state.config.identifier, version);
  shell::post_and_wait(platform, [&state, &platform] {
    // Back where it was, not where the window system puts a window that shows again.
    if (state.window_place) (void)platform.place_window(kKeptPlaceWindow, state.window_place->placement());
    platform.resume_windows();
  });
  if (state.window_state) state.window_state->release();
  // Should another instance have taken the name meanwhile (a person started the program again), it is the
  // one that stays: it has been asked to come forward, and this process ends.
  if (!platform.claim_single_instance(state.config.identifier)) {
    running.release();
    handle.end_for_restart();
  }
  return make_error(text);
}

}  // namespace korvanta
