#pragma once
// Starting the application again after an update: the bundle's executable as its Info.plist names it at
// that moment, with the same arguments.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_context.h"
#include "common/process.h"
#include "common/result.h"
#include "system/process_launch.h"

namespace korvanta {

// Starts a program detached and gives its process id; the product's is system::launch_detached.
using Launcher = std::function<Result<pid_t>(const std::string& path, const std::vector<std::string>& args,
                                             const system::LaunchOptions& options)>;

// What to launch for a captured executable path: inside a bundle (…/Contents/MacOS/<exe>) the file of
// that directory that Info.plist's CFBundleExecutable names; otherwise, or when that cannot be read,
// the executable itself.
std::string relaunch_target(const std::string& executable);

// Starts the relaunch target with the arguments after argument 0, and gives its process id. When the
// captured path is unusable nothing is started (no id), and that is no failure. Fails with the system's
// text when the start fails.
Result<std::optional<pid_t>> launch_again(const Launcher& launcher, const LaunchContext& launch,
                                          const system::LaunchOptions& options = {});

}  // namespace korvanta
