#pragma once
// The path this process's executable was started through, as the system recorded it at exec time:
// getauxval(AT_EXECFN) here, _NSGetExecutablePath on macOS. Not /proc/self/exe, which has every
// symbolic link already resolved: the caller wants to see them.

#include <optional>
#include <string>

namespace korvanta::system {

// Absent when the system cannot tell.
std::optional<std::string> executable_path_as_started();

// The file the kernel runs as this process, every link resolved (/proc/self/exe here; on macOS the
// started path through realpath): what the privileged step trusts, never a path it was given.
std::optional<std::string> running_executable();

}  // namespace korvanta::system
