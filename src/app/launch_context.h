#pragma once
// What the process was started with, captured when it is loaded (before run): the executable's path as
// it was started, and the raw argument bytes.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvanta {

struct LaunchContext {
  // Absolute canonical path of the running executable, or an error when it is unusable (it could not
  // be found, or the path it was started through holds a symbolic link).
  Result<std::string> executable = Error{"the running executable was not captured"};
  // The command-line arguments as the operating system gave them, argument 0 included.
  std::vector<std::string> arguments;

  // The context captured at load time.
  static const LaunchContext& captured();
};

// The capture rule, for a given started-through path: unusable when any component from the path up to
// the root is a symbolic link; otherwise its canonical form. A relative path is taken from `cwd`.
Result<std::string> capture_executable_path(const std::string& started_through, const std::string& cwd);

}  // namespace korvanta
