#pragma once
// Starting the application again after an update: the bundle's executable as its Info.plist names it at
// that moment, with the same arguments.

#include <optional>
#include <string>
#include <vector>

#include "app/launch_context.h"
#include "shell/platform.h"

namespace korvanta {

// What to launch for a captured executable path: inside a bundle (…/Contents/MacOS/<exe>) the file of
// that directory that Info.plist's CFBundleExecutable names; otherwise, or when that cannot be read,
// the executable itself.
std::string relaunch_target(const std::string& executable);

// Ends the process with status 0 after launching the target detached with the arguments after argument
// 0. Launches nothing when the captured path is unusable; a failed launch is not reported.
[[noreturn]] void relaunch(shell::Platform& platform, const LaunchContext& launch);

// Ends the process at once with the status, flushing the standard streams first. Threads still blocked
// in the network or on a dialog are not waited for.
[[noreturn]] void terminate_process(int status);

}  // namespace korvanta
