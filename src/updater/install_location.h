#pragma once
// Where an installation puts the new application bundle, derived from the running executable's path.

#include <string>

#include "common/result.h"

namespace korvanta::updater {

// The ".app" directory two levels above the executable's directory when that directory's path contains
// "Contents/MacOS", else the executable's own directory. Fails with
// "Failed to determine updater package extract path." when there is no such directory.
Result<std::string> install_location_for(const std::string& executable);

}  // namespace korvanta::updater
