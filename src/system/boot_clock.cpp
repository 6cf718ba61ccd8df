/*
 * Reads the boot clock in whole milliseconds; the cast drops the rest, so 5 s and 1999999 ns give
 * 5001.
 */
#include "system/boot_clock.h"

#include <time.h>

namespace korvanta::system {

std::chrono::milliseconds time_since_boot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(now.tv_sec) +
                                                               std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace korvanta::system
