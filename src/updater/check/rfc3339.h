#pragma once
// A strict RFC 3339 date-time parser (section 5.6 "date-time"): full-date "T" full-time, with the
// "T" and "Z" also accepted in lower case, every field range checked, February 29 only in leap years and
// a leap second (":60") only where the time is 23:59 in UTC.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace korvanta::updater {

struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;  // fraction digits beyond the ninth are read and dropped
  int offset_minutes = 0;        // east of UTC; "Z" is 0
};

Result<DateTime> parse_rfc3339(std::string_view text);

// The instant a date-time names, to the millisecond (a leap second counts as the first second of the next
// minute). Milliseconds, not the system clock's nanoseconds, so that every year from 0000 to 9999 fits.
std::chrono::sys_time<std::chrono::milliseconds> to_sys_time(const DateTime& dt);

}  // namespace korvanta::updater
