#pragma once
// The update manifest: the JSON document an update endpoint answers with, read into its members.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/semver.h"
#include "config/url.h"
#include "updater/check/phased_release.h"

namespace korvanta::updater {

struct PlatformEntry {
  Url url;
  std::string signature;
  std::optional<std::uint64_t> size;  // "size": the archive's length in bytes (absent when not such a number)
};

struct Manifest {
  SemVer version;                        // "version" (or "name") without its leading "v"s
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;   // as given; checked to be RFC 3339
  std::optional<PhasedRelease> phased_release;  // "phased_release" (updater/phased_release.h)
  std::optional<std::map<std::string, PlatformEntry>> platforms;  // per-platform form
  std::optional<Url> url;                // flat form
  std::optional<std::string> signature;  // flat form
  std::optional<std::uint64_t> size;     // flat form, as in a platform entry
};

// Reads a manifest. "size" (in a platform entry, or at the top level in the flat form) is read only when it
// is an unsigned integer and is otherwise passed over, as the patches' is: versions before it ignore it. Errors are the JSON reader's, the version parser's or the URL parser's messages,
// "invalid value for `pub_date`: " and the date parser's message, the texts of read_phased_release, or one of
// the flat-form texts
// "the `url` field was not set on the updater response" and
// "the `signature` field was not set on the updater response".
Result<Manifest> interpret_manifest(const nlohmann::json& json);

}  // namespace korvanta::updater
