#include "app/periodic_check.h"

#include <algorithm>
#include <random>
#include <thread>

#include "app/shell_handle.h"
#include "app/update_flow.h"
#include "common/process.h"
#include "config/build_settings.h"
#include "system/boot_clock.h"

namespace korvanta {
namespace {

using std::chrono::milliseconds;

// Sleeps in steps of at most a minute, so that time asleep shortens the wait instead of being added to it.
void wait_for(milliseconds delay) {
  const milliseconds due = system::time_since_boot() + delay;
  for (milliseconds now = system::time_since_boot(); now < due; now = system::time_since_boot())
    std::this_thread::sleep_for(std::min<milliseconds>(due - now, std::chrono::minutes(1)));
}

}  // namespace

PeriodicCheckTiming periodic_check_timing_from_build() {
  return {std::chrono::seconds(build_settings::kUpdateCheckIntervalSeconds),
          std::chrono::seconds(build_settings::kUpdateCheckSpreadSeconds)};
}

milliseconds periodic_check_delay(const PeriodicCheckTiming& timing, double unit) {
  return timing.interval + milliseconds(static_cast<milliseconds::rep>(unit * static_cast<double>(timing.spread.count())));
}

void start_periodic_checks(const ShellHandle& handle, PeriodicCheckTiming timing) {
  if (timing.interval <= milliseconds::zero()) return;
  start_detached_thread(
      "korvanta-period",
      [handle, timing] {
        std::mt19937_64 random{std::random_device{}()};
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (;;) {
          // std::min: a distribution over doubles may return its upper end.
          wait_for(periodic_check_delay(timing, std::min(unit(random), 0.999999)));
          check_for_updates(handle, false);
        }
      },
      handle.platform().is_main_thread());
}

}  // namespace korvanta
