#pragma once
// Starting another program detached from this one (posix_spawn here and on macOS), and watching a
// program this one started until it says it is ready, ends, or a time has passed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvanta::system {

struct LaunchOptions {
  // Variables added to this process's environment for the program, as "NAME=value".
  std::vector<std::string> extra_environment;
  // A descriptor the program inherits under the same number (close-on-exec is lifted for it alone).
  int inherited_fd = -1;
  // True: a detached thread reaps the program when it ends. False: the caller waits for it (watch).
  bool reap = true;
};

// Starts `path` in a session of its own, with default signal handling and an empty signal mask, and
// `args` after argument 0 (the path itself). Arguments are bytes; only an embedded NUL cannot be passed.
// Fails with the system's text when the program cannot be started (missing, not executable, not a
// program for this system).
Result<pid_t> launch_detached(const std::string& path, const std::vector<std::string>& args,
                              const LaunchOptions& options = {});

// What a started program did while it was watched.
struct WatchOutcome {
  enum class Kind { Ready, StillRunning, Exited, Signalled, Interrupted };
  Kind kind;
  int code = 0;  // the exit status, or the signal's number
};

// Waits until the program (started with reap false) writes a byte to the pipe whose reading end is
// `ready_fd`, ends, or `limit` has passed; or, when `stop` says so (checked every few milliseconds), ends
// the wait early as Interrupted. A program that ends is reaped here.
WatchOutcome watch(pid_t pid, int ready_fd, std::chrono::milliseconds limit,
                   const std::function<bool()>& stop = {});

// Whether a process that is not this one's child still runs (not a zombie).
bool process_alive(pid_t pid);

}  // namespace korvanta::system
