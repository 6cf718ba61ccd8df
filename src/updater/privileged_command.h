#pragma once
// The administrator path of an installation: the commands that place a new bundle into, or take it back
// out of, a folder only an administrator may write. They travel as argument vectors (a fixed script for
// /bin/sh and its operands), so no path is ever parsed as shell text; the platform runs them behind the
// system's administrator prompt. On macOS the prompt runs an AppleScript statement; its builder is here
// too, as a pure function.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::updater {

struct PrivilegedInstall {
  std::filesystem::path install_location;
  std::filesystem::path staged;       // the unpacked new bundle, anywhere (copied across when needed)
  std::filesystem::path side_folder;  // to be created beside the bundle; keeps the old one for a roll-back
  uid_t owner = 0;                    // the old bundle's owner and group: the new one gets them too
  gid_t group = 0;
  mode_t root_mode = 0755;            // the new bundle's own mode; group and others never get write
  pid_t watcher = 0;                  // the old bundle is removed once this process has ended
};

// Moves the staged bundle into the side folder (a copy only when it lies on another file system), gives
// it the old bundle's owner and group and takes group and other write permission away, then swaps it
// in by two renames, putting the old bundle back if the second fails. The old bundle stays in the side
// folder until the watcher process has ended, then the side folder is removed.
std::vector<std::string> privileged_install_command(const PrivilegedInstall& install);

// Puts the old bundle kept in the side folder back in place; the failed new one goes into the side
// folder, which is removed when the watcher of the install has ended.
std::vector<std::string> privileged_roll_back_command(const std::filesystem::path& install_location,
                                                      const std::filesystem::path& side_folder);

// One literal shell word: the text in single quotes, every ' written as '\''.
std::string shell_quote(std::string_view text);

// macOS: `do shell script "<the argument vector as quoted shell words>" with administrator privileges`,
// the command written as an AppleScript string literal with its backslashes and double quotes escaped.
std::string macos_admin_statement(const std::vector<std::string>& argv);

}  // namespace korvanta::updater
