#pragma once
// A phased release: the manifest's optional member "phased_release" spreads the offer of a version over a
// number of days, so that a broken version reaches a few installs before it reaches all of them:
//
//   "phased_release": {"days": 7, "start_date": "2025-03-01T09:00:00Z"}
//
// "days" is a number, 0 or more; "start_date" is an RFC 3339 date-time and defaults to the manifest's
// "pub_date". Each install draws a fraction in [0, 1) once and keeps it; the silent checks offer the
// version once now >= start + fraction x days. A check the person asks for ignores the phase.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace korvanta::updater {

struct PhasedRelease {
  double days = 0;
  std::chrono::sys_time<std::chrono::milliseconds> start;
};

// Reads the member's value; `pub_date` is the manifest's, already checked to be RFC 3339. Errors name the
// member: "invalid type: ..., expected ... for field `phased_release.days`", "missing field `days` in
// `phased_release`", "invalid value for `phased_release.days`: ...", "invalid value for
// `phased_release.start_date`: " and the date parser's message, or a phase with no start at all.
Result<PhasedRelease> read_phased_release(const nlohmann::json& value, const std::optional<std::string>& pub_date);

// True once an install whose fraction is `fraction` is to be offered the version: now >= start + fraction
// x days. Before the start nobody is; with 0 days everybody is from the start on.
bool phase_reached(const PhasedRelease& phase, double fraction, std::chrono::system_clock::time_point now);

}  // namespace korvanta::updater
