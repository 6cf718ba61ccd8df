/*
 * Parses a date-time strictly from left to right and converts the result to a UTC instant. A small
 * cursor consumes digits and separators, and parsing stops at the first failure with an error
 * naming the part. Ranges are checked as soon as a field is read, except for second 60, which can
 * be judged only once the offset is known. The conversion does no checking of its own and expects
 * fields that passed the parser.
 */
#include "updater/check/rfc3339.h"

#include <string>

namespace korvanta::updater {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // The '\0' at the end matches no character the parser looks for, so callers need no separate end
  // check.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Takes exactly `count` digits, with no sign or space. The longest field here has four, so
  // `value` stays within 9999.
  Result<int> digits(std::size_t count, const char* component) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end()) return make_error("premature end of input while parsing the " + std::string(component));
      char c = text_[pos_];
      if (c < '0' || c > '9') return make_error("the " + std::string(component) + " component could not be parsed");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // `accepted` is a set of alternatives, of which one character is consumed: "Tt" takes either
  // letter, not both.
  Result<void> literal(std::string_view accepted, const char* what) {
    if (at_end()) return make_error("premature end of input, expected " + std::string(what));
    if (accepted.find(text_[pos_]) == std::string_view::npos) {
      return make_error("expected " + std::string(what) + " at position " + std::to_string(pos_));
    }
    ++pos_;
    return success();
  }

  // Has no bounds check; call it only after peek() has shown a character.
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` indexes the table, so it must already be within 1 to 12; the parser checks it before it
// reads the day.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

Error out_of_range(const char* component) {
  return make_error("the " + std::string(component) + " component is out of range");
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader r(text);
  DateTime dt;

// Both macros return from parse_rfc3339 itself on failure, which a helper function could not do.
#define KV_READ(field, count, name)          \
  do {                                       \
    auto value = r.digits(count, name);      \
    if (!value) return value.error();        \
    dt.field = *value;                       \
  } while (0)
#define KV_EXPECT(chars, what)               \
  do {                                       \
    auto ok = r.literal(chars, what);        \
    if (!ok) return ok.error();              \
  } while (0)

  KV_READ(year, 4, "year");
  KV_EXPECT("-", "\"-\"");
  KV_READ(month, 2, "month");
  if (dt.month < 1 || dt.month > 12) return out_of_range("month");
  KV_EXPECT("-", "\"-\"");
  KV_READ(day, 2, "day");
  if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) return out_of_range("day");
  KV_EXPECT("Tt", "\"T\"");
  KV_READ(hour, 2, "hour");
  if (dt.hour > 23) return out_of_range("hour");
  KV_EXPECT(":", "\":\"");
  KV_READ(minute, 2, "minute");
  if (dt.minute > 59) return out_of_range("minute");
  KV_EXPECT(":", "\":\"");
  KV_READ(second, 2, "second");
  if (dt.second > 60) return out_of_range("second");

  if (r.peek() == '.') {
    r.skip();
    int count = 0;
    std::uint32_t nanos = 0;
    while (r.peek() >= '0' && r.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.skip();
    }
    if (count == 0) return make_error("the subsecond component could not be parsed");
    // Scales to nanoseconds: ".25" gives 25 with a count of 2, and seven multiplications make it
    // 250,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    dt.nanosecond = nanos;
  }

  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.skip();
  } else {
    // Kept before the next line consumes it, since the sign is needed again once the digits are
    // read.
    char sign = r.peek();
    KV_EXPECT("+-", "an offset (\"Z\", \"+\" or \"-\")");
    int hours = 0, minutes = 0;
    {
      auto h = r.digits(2, "offset hour");
      if (!h) return h.error();
      hours = *h;
    }
    if (hours > 23) return out_of_range("offset hour");
    KV_EXPECT(":", "\":\"");
    {
      auto m = r.digits(2, "offset minute");
      if (!m) return m.error();
      minutes = *m;
    }
    if (minutes > 59) return out_of_range("offset minute");
    dt.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
#undef KV_READ
#undef KV_EXPECT

  if (!r.at_end()) return make_error("unexpected trailing characters; the end of input was expected");

  // 18:59:60-05:00 gives 1139 + 300 = 1439, which is 23:59 UTC. The second modulo lifts negative
  // values: 00:59:60+01:00 gives -1, then 1439 as well.
  if (dt.second == 60) {
    // A leap second is inserted at the end of a UTC day.
    int utc_minute = ((dt.hour * 60 + dt.minute - dt.offset_minutes) % 1440 + 1440) % 1440;
    if (utc_minute != 23 * 60 + 59) return out_of_range("second");
  }
  return dt;
}

std::chrono::sys_time<std::chrono::milliseconds> to_sys_time(const DateTime& dt) {
  using namespace std::chrono;
  // The variable `day` already hides the chrono type of that name here, hence the full
  // qualification.
  const sys_days day{year{dt.year} / month{static_cast<unsigned>(dt.month)} / std::chrono::day{static_cast<unsigned>(dt.day)}};
  // Local time minus offset gives UTC. 00:30+02:00 becomes -90 minutes, which is 22:30 on the day
  // before.
  return day + hours{dt.hour} + minutes{dt.minute - dt.offset_minutes} + seconds{dt.second} +
         milliseconds{dt.nanosecond / 1'000'000};
}

}  // namespace korvanta::updater
