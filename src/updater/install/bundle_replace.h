#pragma once
// Putting a staged bundle in the place of the installed one, durably, and taking it back out. Before the
// swap the new bundle is on disk and a hand-over record beside it (handover_record.h); the swap is one
// atomic exchange where the file system offers it, otherwise two renames with the old bundle put back if
// the second fails; after it the folders whose entries changed are synced. The old bundle waits in the
// working folder beside the bundle until the new version is judged: discarded once it works, swapped back
// when it does not, or left with the record for the next start when this process ends first.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "updater/install/installation.h"
#include "updater/install/working_folder.h"

namespace korvanta::updater {

// How long an installation waits for another one of the same user (or of root) to finish.
inline constexpr std::chrono::seconds kInstallLockWait{30};

// Puts the folder's staged bundle at `install_location`, gives it `root_mode` (group and other write
// never) and the current time. `version` is the new bundle's, for the hand-over record. On failure the old
// bundle is at `install_location`; should even putting it back fail, the working folder is left for the
// sweep, which puts it back later. A failure to move the old bundle for lack of permission has kind
// Permission: the administrator path may then do it.
Result<Installation> replace_bundle(const std::filesystem::path& install_location, WorkingFolder folder,
                                    mode_t root_mode, const std::string& version, const ReplaceSettings& settings);

}  // namespace korvanta::updater
