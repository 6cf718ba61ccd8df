#pragma once
// Room on disk for an installation, asked before a byte is downloaded: a download or an unpacking that
// fills the file system only fails later, and takes the room of everything else on it meanwhile.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "updater/install/working_folder.h"

namespace korvanta::updater {

// The free bytes of the file system that holds a folder: system::free_space, or a test's figure.
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// Bytes that an installation will write into a folder.
struct SpaceNeed {
  std::filesystem::path folder;  // named in the refusal
  std::uint64_t bytes = 0;
};

// What an installation of the bundle at `install_location` writes, and where: beside the bundle the
// archive of `archive_size` bytes (none announced: nothing is counted for it) and the new bundle unpacked
// from it, as large as the installed one and a tenth more (a new version is rarely much larger). When
// `folder` is not beside the bundle (the administrator path: the temporary directory), the archive also
// where it is downloaded, since the privileged step copies it beside the bundle and unpacks it there.
std::vector<SpaceNeed> space_for_installation(const std::filesystem::path& install_location,
                                              std::optional<std::uint64_t> archive_size, const WorkingFolder& folder);

// Every need against the free space of its folder's file system, the needs of folders on one file system
// added up. A shortfall ends with "There is not enough free space in <folder> for the update: it needs
// <size>, and only <size> are free" (kind NoSpace), sizes as size_text() writes them. A folder whose free
// space cannot be read is not refused for it: its writes will say what is wrong.
Result<void> check_free_space(const std::vector<SpaceNeed>& needs, const FreeSpaceProbe& probe);

// A size for a person, to a tenth of its unit: "812.0 KiB", "63.4 MiB", "4.0 GiB" ("100 bytes" below a
// KiB); rounded up for a need, down for what is free, so that the two never read the same when one falls
// short.
std::string size_text(std::uint64_t bytes, bool round_up);

}  // namespace korvanta::updater
