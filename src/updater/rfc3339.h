#pragma once
// A strict RFC 3339 date-time parser (section 5.6 "date-time"): full-date "T" full-time, with the
// "T" and "Z" also accepted in lower case, every field range checked, February 29 only in leap years and
// a leap second (":60") only where the time is 23:59 in UTC.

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

}  // namespace korvanta::updater
