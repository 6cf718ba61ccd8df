#pragma once
// The patches a manifest offers beside the full archive: the optional member "patches" of the chosen
// platform entry (or, in the flat form, of the manifest itself), a list of
//   {"from": "<version>", "url": "<absolute URL>", "signature": "<base64 of the minisign file>", "size": <bytes>}
// Versions that know nothing of it read only "url" and "signature" and ignore it. An entry that is not of
// this form is passed over: a patch is only ever a shortcut, and the full archive is always there.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/semver.h"

namespace korvanta::updater {

struct PatchOffer {
  std::string from;  // the release the patch starts from, as the manifest says it
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
};

// The first usable patch from `current`. `platform_key` is the key of the chosen "platforms" entry, or
// nothing for the flat form.
std::optional<PatchOffer> patch_offer_for(const nlohmann::json& manifest, const std::optional<std::string>& platform_key,
                                          const SemVer& current);

}  // namespace korvanta::updater
