#pragma once
// Starting another program detached from this one (posix_spawn here and on macOS).

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace korvanta::system {

// Starts `path` in a session of its own, with default signal handling and an empty signal mask, and
// `args` after argument 0 (the path itself). Arguments are bytes; only an embedded NUL cannot be passed.
// The caller does not wait for it: a detached thread reaps it when it ends. Fails with the system's
// text when the program cannot be started (missing, not executable, not a program for this system).
Result<pid_t> launch_detached(const std::string& path, const std::vector<std::string>& args);

}  // namespace korvanta::system
