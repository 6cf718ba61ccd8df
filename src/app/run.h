#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/result.h"
#include "config/app_config.h"
#include "shell/platform.h"

namespace korvanta {

// The program: assembles the application, runs the event loop on the calling (main) thread and ends
// the process from inside it. Never returns.
[[noreturn]] void run();

// The same on a given platform and configuration source, so that start-up can be exercised with a
// scriptable platform.
[[noreturn]] void run_application(std::unique_ptr<shell::Platform> platform,
                                  std::function<Result<AppConfig>()> make_config,
                                  std::chrono::milliseconds silent_check_delay = std::chrono::seconds(5));

}  // namespace korvanta
