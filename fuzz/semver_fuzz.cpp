// Version and date texts from a manifest: the Semantic Version parser and its ordering, and the RFC 3339
// date check. The whole input is one text for both parsers; split at line feeds, its first three lines
// are versions whose ordering must be a total order that agrees with their texts.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/semver.h"
#include "fuzz_support.h"
#include "updater/check/rfc3339.h"

using namespace korvanta;

namespace {

void version_text(std::string_view text) {
  auto v = SemVer::parse(text);
  if (!v) return;
  // The parser takes the text exactly as written, so printing gives it back.
  FUZZ_CHECK(v->to_string() == text);
  FUZZ_CHECK((*v <=> *v) == 0);
  for (const auto& id : v->pre_release) FUZZ_CHECK(!id.empty());
  for (const auto& id : v->build) FUZZ_CHECK(!id.empty());
  auto stripped = strip_leading_v(text);
  FUZZ_CHECK(stripped == text);  // a version never starts with "v"
}

void ordering(const std::vector<SemVer>& v) {
  for (const auto& a : v) {
    for (const auto& b : v) {
      const auto ab = a <=> b, ba = b <=> a;
      FUZZ_CHECK((ab < 0) == (ba > 0));
      FUZZ_CHECK((ab == 0) == (ba == 0));
      // Equal only when the same text: build metadata breaks every tie.
      FUZZ_CHECK((ab == 0) == (a.to_string() == b.to_string()));
      // Precedence: numbers first, then a release above its pre-releases.
      if (a.major != b.major) FUZZ_CHECK((ab < 0) == (a.major < b.major));
      else if (a.minor != b.minor) FUZZ_CHECK((ab < 0) == (a.minor < b.minor));
      else if (a.patch != b.patch) FUZZ_CHECK((ab < 0) == (a.patch < b.patch));
      else if (a.pre_release.empty() != b.pre_release.empty()) FUZZ_CHECK((ab < 0) == b.pre_release.empty());
      for (const auto& c : v) {
        if (ab < 0 && (b <=> c) < 0) FUZZ_CHECK((a <=> c) < 0);
        if (ab == 0) FUZZ_CHECK((a <=> c) == (b <=> c));
      }
    }
  }
}

void date_text(std::string_view text) {
  auto dt = updater::parse_rfc3339(text);
  if (!dt) return;
  FUZZ_CHECK(dt->month >= 1 && dt->month <= 12);
  FUZZ_CHECK(dt->hour >= 0 && dt->hour <= 23 && dt->minute >= 0 && dt->minute <= 59);
  FUZZ_CHECK(dt->second >= 0 && dt->second <= 60);
  FUZZ_CHECK(dt->nanosecond < 1000000000u);
  FUZZ_CHECK(dt->offset_minutes > -24 * 60 && dt->offset_minutes < 24 * 60);
  // The C library's calendar agrees that the day exists.
  std::tm tm{};
  tm.tm_year = dt->year - 1900;
  tm.tm_mon = dt->month - 1;
  tm.tm_mday = dt->day;
  tm.tm_hour = 12;
  const std::time_t t = timegm(&tm);
  std::tm back{};
  FUZZ_CHECK(gmtime_r(&t, &back) != nullptr);
  FUZZ_CHECK(back.tm_year == dt->year - 1900 && back.tm_mon == dt->month - 1 && back.tm_mday == dt->day);
  // A leap second only at the end of a UTC day.
  if (dt->second == 60) {
    const int utc = ((dt->hour * 60 + dt->minute - dt->offset_minutes) % 1440 + 1440) % 1440;
    FUZZ_CHECK(utc == 23 * 60 + 59);
  }
  // The fields are the digits that were written.
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d", dt->year, dt->month, dt->day);
  FUZZ_CHECK(text.substr(0, 10) == head);
  std::snprintf(head, sizeof head, "%02d:%02d:%02d", dt->hour, dt->minute, dt->second);
  FUZZ_CHECK(text.substr(11, 8) == head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  version_text(text);
  version_text(strip_leading_v(text));
  date_text(text);

  std::vector<SemVer> versions;
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    version_text(line);
    date_text(line);
    if (auto v = SemVer::parse(line)) versions.push_back(std::move(*v));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  ordering(versions);
  return 0;
}
