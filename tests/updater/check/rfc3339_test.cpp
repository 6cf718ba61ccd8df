// RFC 3339 date-times as the manifest's pub_date and the phased release's start give them.

#include <gtest/gtest.h>

#include "updater/check/rfc3339.h"

namespace korvanta::updater {
namespace {

// The parser is tested from both sides: texts it must accept, with one taken apart field by field,
// and texts it must refuse, each with its exact message. The two lists meet at the edges, such as
// 29 February in 2000 and 1900, or second 60 at the end of a UTC month and elsewhere.
TEST(Rfc3339Test, AcceptsValidDateTimes) {
  // Second 60 is judged in UTC: 08:59:60+09:00 on 1 January is 23:59:60 on 31 December, so it
  // passes.
  const char* valid[] = {"2024-05-01T10:20:30Z", "2024-05-01t10:20:30z", "2024-02-29T00:00:00+00:00",
                         "2000-02-29T23:59:59.123456789123-23:59", "2016-12-31T23:59:60Z",
                         "2017-01-01T08:59:60+09:00", "0001-01-01T00:00:00.0Z"};
  for (const char* text : valid) EXPECT_TRUE(parse_rfc3339(text).ok()) << text;
  auto dt = parse_rfc3339("2024-05-01T10:20:30.25-07:30");
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(dt->year, 2024);
  EXPECT_EQ(dt->second, 30);
  // The fraction is scaled to nine digits, so .25 gives 250000000.
  EXPECT_EQ(dt->nanosecond, 250000000u);
  // The sign covers hours and minutes alike: -(7 x 60 + 30) = -450.
  EXPECT_EQ(dt->offset_minutes, -450);
}

// Positions in the messages count from 0: in "2024-05-01 10:20:30Z" the space is at 10.
TEST(Rfc3339Test, RejectsEverythingElse) {
  const struct {
    const char* text;
    const char* message;
  } invalid[] = {
      {"", "premature end of input while parsing the year"},
      {"2024-05-01", "premature end of input, expected \"T\""},
      {"2024-05-01 10:20:30Z", "expected \"T\" at position 10"},
      {"2024-5-01T10:20:30Z", "the month component could not be parsed"},
      {"2024-13-01T10:20:30Z", "the month component is out of range"},
      {"2023-02-29T10:20:30Z", "the day component is out of range"},
      {"1900-02-29T10:20:30Z", "the day component is out of range"},
      {"2024-04-31T10:20:30Z", "the day component is out of range"},
      {"2024-05-01T24:00:00Z", "the hour component is out of range"},
      {"2024-05-01T10:60:00Z", "the minute component is out of range"},
      {"2024-05-01T10:20:60Z", "the second component is out of range"},
      {"2024-05-01T10:20:30.Z", "the subsecond component could not be parsed"},
      {"2024-05-01T10:20:30", "premature end of input, expected an offset (\"Z\", \"+\" or \"-\")"},
      {"2024-05-01T10:20:30+0100", "expected \":\" at position 22"},
      {"2024-05-01T10:20:30+24:00", "the offset hour component is out of range"},
      {"2024-05-01T10:20:30Z ", "unexpected trailing characters; the end of input was expected"},
  };
  for (const auto& c : invalid) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace korvanta::updater
