#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/periodic_check.h"
#include "app/relaunch.h"
#include "common/result.h"
#include "config/app_config.h"
#include "shell/platform.h"

namespace korvanta {

// The program: assembles the application, runs the event loop on the calling (main) thread and ends
// the process from inside it. Never returns.
[[noreturn]] void run();

class ShellHandle;

struct RunOptions {
  std::chrono::milliseconds silent_check_delay = std::chrono::seconds(5);
  // The silent checks while the program runs, counted from the one above.
  PeriodicCheckTiming periodic_checks = periodic_check_timing_from_build();
  // When the working folders of interrupted installations are cleaned up, counted from Ready.
  std::chrono::milliseconds leftover_sweep_delay = std::chrono::seconds(10);
  // Starts the new process of a restart; the product's starts a real program.
  Launcher launch;
  // Called on the main thread once Ready has been handled; lets tests act from inside the running
  // application. The product sets none.
  std::function<void(const ShellHandle&)> after_ready;
};

// The same on a given platform and configuration source, so that start-up can be exercised with a
// scriptable platform.
[[noreturn]] void run_application(std::unique_ptr<shell::Platform> platform,
                                  std::function<Result<AppConfig>()> make_config, RunOptions options = {});

}  // namespace korvanta
