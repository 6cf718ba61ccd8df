#pragma once
// What an application bundle says about itself (its Contents/Info.plist), and the checks a new bundle
// must pass before it may take the running one's place.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace korvanta::updater {

struct BundleInfo {
  std::optional<std::string> executable;     // CFBundleExecutable, when it is a string
  std::optional<std::string> short_version;  // CFBundleShortVersionString, when it is a string
};

// Reads "<bundle>/Contents/Info.plist", XML or binary. Fails when it is missing, unreadable or not a
// dictionary.
Result<BundleInfo> read_bundle_info(const std::filesystem::path& bundle);

// A bundle that could start: a readable Info.plist whose CFBundleExecutable names a regular, executable
// file in Contents/MacOS. Fails with an English text that says what is missing.
Result<void> check_startable_bundle(const std::filesystem::path& bundle);

}  // namespace korvanta::updater
