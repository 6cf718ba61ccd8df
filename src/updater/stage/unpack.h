#pragma once
// Unpacking a verified update archive (a gzip-compressed tar in a file) into the staging folder, which
// then becomes the new application bundle.

#include <sys/types.h>

#include <filesystem>

#include "common/result.h"

namespace korvanta::updater {

struct UnpackedBundle {
  // The mode the bundle's own folder is to have once it is in place (the archive's top-level entry,
  // masked with 0755, or 0755 when the archive has none). Until then the folder is 0700.
  mode_t root_mode = 0755;
};

// Unpacks the archive into `destination`, an existing directory. The archive must hold exactly one
// top-level folder (the bundle, whatever its name; "." when it is rooted at "./"): its contents become
// the contents of `destination`. Directories, regular files, symbolic links and hard links are created as
// the entries say, with their permission bits masked with 0755 (no set-user-ID, set-group-ID or sticky bit,
// no group or other write) and their modification times; ownership and extended attributes are not
// applied. Each file's data starts on its way to disk (on a thread of its own) as soon as it is written.
//
// Nothing is written outside `destination`: entries with "..", absolute paths, links whose target lies
// outside the bundle, and entries that would be written through a symbolic link are refused.
Result<UnpackedBundle> unpack_archive(const std::filesystem::path& archive_file,
                                      const std::filesystem::path& destination);

}  // namespace korvanta::updater
