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
  std::optional<std::string> identifier;     // CFBundleIdentifier, when it is a string
};

// What a new bundle must say about itself. Its Info.plist is inside the signed archive (or the bundle the
// signed patch made), so it is as genuine as the signature; what it says is checked against what this
// program knows, so that a genuine release of another version, product or platform is never installed.
struct ExpectedBundle {
  std::string version;     // the release it was announced as (to the privileged step: the signed version)
  std::string identifier;  // the running program's CFBundleIdentifier
};

// Reads "<bundle>/Contents/Info.plist", XML or binary. Fails when it is missing, unreadable or not a
// dictionary.
Result<BundleInfo> read_bundle_info(const std::filesystem::path& bundle);

// A bundle that may take the running one's place: a readable Info.plist whose CFBundleExecutable names a
// regular, executable file in Contents/MacOS, whose CFBundleIdentifier is the running program's, whose
// CFBundleShortVersionString is the expected version (compared as the signed version is, same_version),
// and whose executable is a program this machine can start (system/startable_program.h). Fails with an
// English text that says which of them does not hold.
Result<void> check_new_bundle(const std::filesystem::path& bundle, const ExpectedBundle& expected);

}  // namespace korvanta::updater
