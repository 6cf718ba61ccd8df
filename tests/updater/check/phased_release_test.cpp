// The manifest's phased release: when an install's turn comes, and how the member is read.

#include <gtest/gtest.h>

#include "updater/check/manifest.h"
#include "updater/check/phased_release.h"
#include "updater/check/rfc3339.h"

namespace korvanta::updater {
namespace {

std::chrono::system_clock::time_point at(const char* rfc3339) {
  auto parsed = parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed.ok()) << rfc3339;
  return std::chrono::system_clock::time_point(to_sys_time(*parsed));
}

TEST(PhasedReleaseTest, AnInstallsTurnComesAtStartPlusFractionTimesDays) {
  struct Case {
    const char* start;
    double days;
    double fraction;
    const char* now;
    bool reached;
  } cases[] = {
      // Half-way through a 10-day phase: 5 days after the start, to the millisecond.
      {"2025-03-01T00:00:00Z", 10, 0.5, "2025-03-05T23:59:59.999Z", false},
      {"2025-03-01T00:00:00Z", 10, 0.5, "2025-03-06T00:00:00Z", true},
      // The first install is in from the start, never before it.
      {"2025-03-01T00:00:00Z", 10, 0.0, "2025-03-01T00:00:00Z", true},
      {"2025-03-01T00:00:00Z", 10, 0.0, "2025-02-28T23:59:59.999Z", false},
      // The last install waits almost all the days; after them everybody is in.
      {"2025-03-01T00:00:00Z", 10, 0.999999, "2025-03-10T23:59:00Z", false},
      {"2025-03-01T00:00:00Z", 10, 0.999999, "2025-03-11T00:00:00Z", true},
      // 0 days: everybody from the start.
      {"2025-03-01T00:00:00Z", 0, 0.999999, "2025-03-01T00:00:00Z", true},
      {"2025-03-01T00:00:00Z", 0, 0.0, "2025-02-28T12:00:00Z", false},
      // A fraction of a day, and the start's offset from UTC counted.
      {"2025-03-01T08:00:00+08:00", 0.5, 0.5, "2025-03-01T05:59:59Z", false},
      {"2025-03-01T08:00:00+08:00", 0.5, 0.5, "2025-03-01T06:00:00Z", true},
      // Across a leap day and a year's end.
      {"2024-02-28T12:00:00Z", 2, 0.5, "2024-02-29T11:59:59Z", false},
      {"2024-12-31T12:00:00Z", 2, 0.5, "2025-01-01T12:00:00Z", true},
      // A start far off in either direction overflows nothing.
      {"9999-12-31T23:59:59Z", 36500, 0.5, "2025-03-01T00:00:00Z", false},
      {"0001-01-01T00:00:00Z", 1e6, 0.5, "2025-03-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    auto start = parse_rfc3339(c.start);
    ASSERT_TRUE(start.ok()) << c.start;
    EXPECT_EQ(phase_reached(PhasedRelease{c.days, to_sys_time(*start)}, c.fraction, at(c.now)), c.reached)
        << c.start << " + " << c.fraction << " x " << c.days << " days, at " << c.now;
  }
}

// The member as the manifest reader takes it: start_date, or pub_date when there is none; a member that
// cannot be read makes the manifest unusable, as a bad pub_date does.
TEST(PhasedReleaseTest, TheManifestMember) {
  struct Case {
    const char* extra;  // members after "version" and the flat download entry
    const char* error;  // or the phase read
    double days = 0;
    const char* start = nullptr;
  } cases[] = {
      {R"("pub_date":"2025-03-01T00:00:00Z","phased_release":{"days":7})", nullptr, 7, "2025-03-01T00:00:00Z"},
      {R"("pub_date":"2025-03-01T00:00:00Z","phased_release":{"days":2.5,"start_date":"2025-03-03T10:00:00+02:00"})",
       nullptr, 2.5, "2025-03-03T08:00:00Z"},
      {R"("phased_release":{"days":0,"start_date":"2025-03-03T00:00:00Z","rate":"ignored"})", nullptr, 0,
       "2025-03-03T00:00:00Z"},
      {R"("phased_release":{"days":7})",
       "invalid value for `phased_release`: it has no `start_date` and the manifest no `pub_date`"},
      {R"("pub_date":"2025-03-01T00:00:00Z","phased_release":7)",
       "invalid type: number, expected an object for field `phased_release`"},
      {R"("pub_date":"2025-03-01T00:00:00Z","phased_release":{})", "missing field `days` in `phased_release`"},
      {R"("pub_date":"2025-03-01T00:00:00Z","phased_release":{"days":"7"})",
       "invalid type: string, expected a number for field `phased_release.days`"},
      {R"("pub_date":"2025-03-01T00:00:00Z","phased_release":{"days":-1})",
       "invalid value for `phased_release.days`: -1, expected 0 or more days"},
      {R"("phased_release":{"days":7,"start_date":"2025-03-01"})",
       "invalid value for `phased_release.start_date`: premature end of input, expected \"T\""},
      {R"("phased_release":{"days":7,"start_date":20250301})",
       "invalid type: number, expected a string for field `phased_release.start_date`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string text =
        std::string(R"({"version":"0.3.0","url":"https://a.test/x","signature":"s",)") + c.extra + "}";
    auto manifest = interpret_manifest(nlohmann::json::parse(text));
    if (c.error) {
      ASSERT_FALSE(manifest.ok());
      EXPECT_EQ(manifest.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    ASSERT_TRUE(manifest->phased_release.has_value());
    EXPECT_EQ(manifest->phased_release->days, c.days);
    EXPECT_EQ(manifest->phased_release->start, to_sys_time(*parse_rfc3339(c.start)));
  }
  // Absent, or null: no phase.
  for (const char* text : {R"({"version":"0.3.0","url":"https://a.test/x","signature":"s"})",
                           R"({"version":"0.3.0","url":"https://a.test/x","signature":"s","phased_release":null})"}) {
    auto manifest = interpret_manifest(nlohmann::json::parse(text));
    ASSERT_TRUE(manifest.ok());
    EXPECT_FALSE(manifest->phased_release.has_value());
  }
}

}  // namespace
}  // namespace korvanta::updater
