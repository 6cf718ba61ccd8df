#pragma once
// The program started as its own privileged step (updater/privileged/step.h): behind the administrator
// prompt, with kPrivilegedStepArgument as its first argument. No window, no event loop: the step reads its
// standard input, installs, answers on its standard output and ends.

#include "app/launch_context.h"

namespace korvanta {

bool is_privileged_step(const LaunchContext& launch);

// Runs the step with the settings compiled into this program and ends the process with its status; any
// argument after kPrivilegedStepArgument is refused.
[[noreturn]] void run_privileged_step_mode(const LaunchContext& launch);

}  // namespace korvanta
