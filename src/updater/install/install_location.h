#pragma once
// Where an installation puts the new application bundle, derived from the running executable's path.

#include <string>

#include "common/result.h"

namespace korvanta::updater {

// The "<name>.app" directory of an executable at exactly "<name>.app/Contents/MacOS/<executable>",
// provided that bundle holds "Contents/Info.plist". Anything else fails with
// "Failed to determine updater package extract path.": an executable outside a bundle is never
// updated, so no installation can replace a folder that is not an application bundle.
Result<std::string> install_location_for(const std::string& executable);

}  // namespace korvanta::updater
