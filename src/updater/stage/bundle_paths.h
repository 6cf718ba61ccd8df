#pragma once
// The rules that keep a new bundle inside its folder, shared by the two ways one is built (unpacking an
// archive, applying a patch): symbolic links whose targets stay inside the bundle, checked on paper and
// then for real once the tree is complete.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace korvanta::updater {

// A relative link target, resolved against the link's own folder (`link_parts` is the link's path
// inside the bundle, by components), stays inside the bundle. Absolute targets are refused.
bool link_target_stays_inside(const std::vector<std::string>& link_parts, std::string_view target);

// Whether `inner` is `root` or lies below it (both canonical).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& root);

// Every link of a finished tree (created path, the name to report it by) resolved for real from its
// folder: a link may still leave the bundle by passing through another link. `refuse` makes the error
// text from the name and the reason.
Result<void> links_resolve_inside(const std::filesystem::path& root,
                                  const std::vector<std::pair<std::filesystem::path, std::string>>& links,
                                  const std::function<std::string(std::string_view name, std::string_view why)>& refuse);

}  // namespace korvanta::updater
