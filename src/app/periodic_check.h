#pragma once
// The silent check again while the program runs: every interval (a build setting, 24 hours in the
// product) plus a random part of the spread (a few minutes), so that a fleet of installs started at the
// same moment does not ask the update server at the same second. Each runs the same flow as the check at
// start-up, through the same gate (app/update_gate.h): one that falls due while a flow runs is skipped.

#include <chrono>

namespace korvanta {

class ShellHandle;

struct PeriodicCheckTiming {
  std::chrono::milliseconds interval;  // zero: no checks while running
  std::chrono::milliseconds spread;
};

// The product's timing, from the build settings.
PeriodicCheckTiming periodic_check_timing_from_build();

// The wait before the next check: interval + unit x spread, with `unit` in [0, 1).
std::chrono::milliseconds periodic_check_delay(const PeriodicCheckTiming& timing, double unit);

// Starts the thread that waits and checks, for as long as the process runs ("korvanta-period"). The wait
// counts time the machine spent asleep: a check that fell due meanwhile runs within a minute of waking.
void start_periodic_checks(const ShellHandle& handle, PeriodicCheckTiming timing);

}  // namespace korvanta
