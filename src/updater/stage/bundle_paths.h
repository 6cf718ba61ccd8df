#pragma once
// The rules that keep a new bundle inside its folder, shared by the two ways one is built (unpacking an
// archive, applying a patch): symbolic links whose targets stay inside the bundle, checked on paper and
// then for real once the tree is complete; and the modes its files and its root may have.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace korvanta::updater {

// Whatever an archive or a patch says, nobody but the owner may change an installed file: no set-user-ID
// and the like, and no group or other write (through which another local user could replace the program).
inline constexpr mode_t kInstalledModeMask = 0755;
// The new bundle's root stays writable and searchable by its owner until the bundle is in place: a
// read-only root could not be moved into another folder.
inline constexpr mode_t kStagingRootMode = 0700;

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
