#pragma once
// The steps of an installation, in order, as they are reported to whoever watches it (the progress
// display; tests that stop the process between two steps).

#include <functional>

namespace korvanta::updater {

enum class InstallStep {
  Downloaded,  // the archive is in the working folder
  Verified,    // its signature and signed version hold
  Unpacked,    // the new bundle is staged in the working folder
  Checked,     // the staged bundle could start
  MovedAside,  // two-rename path only: the old bundle is in the working folder, the location is empty
  Swapped,     // the new bundle is at the install location
  Finished,    // its mode and time are set; the old bundle waits in the working folder
};

using StepCallback = std::function<void(InstallStep)>;

}  // namespace korvanta::updater
