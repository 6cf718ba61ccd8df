/*
 * Reads the phased-release member into a length in days and a start instant, and decides from them
 * whether an install's turn has come. Reading rejects negative and non-finite lengths, and the
 * comparison relies on that.
 */
#include "updater/check/phased_release.h"

#include <cmath>

#include "updater/check/rfc3339.h"

namespace korvanta::updater {
namespace {

constexpr double kMillisecondsPerDay = 24.0 * 60 * 60 * 1000;

Result<std::chrono::sys_time<std::chrono::milliseconds>> instant(const std::string& text, const char* field) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return make_error(std::string("invalid value for `") + field + "`: " + parsed.error().message);
  return to_sys_time(*parsed);
}

}  // namespace

Result<PhasedRelease> read_phased_release(const nlohmann::json& value, const std::optional<std::string>& pub_date) {
  if (!value.is_object()) {
    return make_error("invalid type: " + std::string(value.type_name()) +
                      ", expected an object for field `phased_release`");
  }
  PhasedRelease phase;
  auto days = value.find("days");
  if (days == value.end() || days->is_null()) return make_error("missing field `days` in `phased_release`");
  if (!days->is_number()) {
    return make_error("invalid type: " + std::string(days->type_name()) +
                      ", expected a number for field `phased_release.days`");
  }
  phase.days = days->get<double>();
  // NaN compares false with everything, so the test for `< 0` alone would let it through.
  if (!std::isfinite(phase.days) || phase.days < 0) {
    return make_error("invalid value for `phased_release.days`: " + days->dump() + ", expected 0 or more days");
  }

  // Only an absent or null start falls back on the publication date; a malformed one is an error.
  auto start = value.find("start_date");
  if (start != value.end() && !start->is_null()) {
    if (!start->is_string()) {
      return make_error("invalid type: " + std::string(start->type_name()) +
                        ", expected a string for field `phased_release.start_date`");
    }
    auto at = instant(start->get<std::string>(), "phased_release.start_date");
    if (!at) return at.error();
    phase.start = *at;
  } else if (pub_date) {
    auto at = instant(*pub_date, "pub_date");
    if (!at) return at.error();
    phase.start = *at;
  } else {
    return make_error("invalid value for `phased_release`: it has no `start_date` and the manifest no `pub_date`");
  }
  return phase;
}

bool phase_reached(const PhasedRelease& phase, double fraction, std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  // In milliseconds as a double: no start or number of days can make the sum overflow.
  const auto elapsed = std::chrono::floor<milliseconds>(now) - phase.start;
  // With 7 days and a fraction of 0.5 the wait is 302,400,000 ms, three and a half days. The floor
  // above matters just before the start: half a millisecond early becomes -1, where truncation
  // would give 0 and let a fraction of 0 through.
  return static_cast<double>(elapsed.count()) >= fraction * phase.days * kMillisecondsPerDay;
}

}  // namespace korvanta::updater
