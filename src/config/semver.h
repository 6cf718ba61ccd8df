#pragma once
// Semantic Versioning 2.0.0: parse, print and order. The parser takes the version exactly as written;
// callers that accept a leading "v" strip it themselves (strip_leading_v).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvanta {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence, then build metadata as the last tie-break: none below any, identifiers compared like
  // pre-release ones, and at equal numeric value the one with more leading zeros ranks higher.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Removes every leading lower-case letter "v".
std::string_view strip_leading_v(std::string_view text);

// Whether two version texts name the same release, as a signature's version and an announced one are
// compared: without their leading "v"s, equal Semantic Versions, build metadata included, identifier for
// identifier; when either does not parse, the same text as given.
bool same_version(std::string_view a, std::string_view b);

}  // namespace korvanta
