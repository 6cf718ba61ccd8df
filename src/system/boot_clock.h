#pragma once
// A clock that keeps counting while the machine sleeps (Linux: CLOCK_BOOTTIME), unlike the steady clock
// that sleep_for waits on. A wait of hours measured on it ends on time after a night in suspend.

#include <chrono>

namespace korvanta::system {

std::chrono::milliseconds time_since_boot();

}  // namespace korvanta::system
