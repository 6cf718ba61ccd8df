#pragma once
// The steps of an installation, in order, as they are reported to whoever watches it (the progress
// display; tests that stop the process between two steps, or cut the power there), and the first step
// of its roll-back.

#include <functional>
#include <optional>
#include <string_view>

namespace korvanta::updater {

enum class InstallStep {
  Downloaded,  // the archive is in the working folder
  Verified,    // its signature and signed version hold
  Unpacked,    // the new bundle is staged in the working folder
  Checked,     // the staged bundle could start
  Durable,     // the staged bundle is on disk, and the hand-over record beside it
  MovedAside,  // two-rename path only: the old bundle is in the working folder, the location is empty
  Swapped,     // the new bundle is at the install location, and that is on disk
  Finished,    // its mode and time are set; the old bundle waits in the working folder
  // Only when the new version did not start:
  RollingBack,  // the record says the old bundle goes back (on disk); nothing has moved yet
};

using StepCallback = std::function<void(InstallStep)>;

// Tells `on_step`, if there is one, that `step` is reached.
inline void notify(const StepCallback& on_step, InstallStep step) {
  if (on_step) on_step(step);
}

// "downloaded", "verified", ... : the names the privileged step and the tests use.
std::string_view step_name(InstallStep step);
std::optional<InstallStep> step_named(std::string_view name);

}  // namespace korvanta::updater
