#pragma once
// Unpacking a verified update archive (a gzip-compressed tar held in memory) into the extraction
// directory, which then becomes the new application bundle.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace korvanta::updater {

// Unpacks `archive` into `destination`, an existing directory. The first component of every entry's
// path (the bundle directory of the archive, whatever its name) is dropped, so its contents become the
// contents of `destination`. Directories, regular files, symbolic links and hard links are created as
// the entries say, with their permission bits masked with 0777 and their modification times; ownership
// and extended attributes are not applied.
//
// Nothing is written outside `destination`: entries with "..", absolute paths, links whose target lies
// outside the bundle, and entries that would be written through a symbolic link are refused.
// `destination` itself ends with the mode of the archive's top-level directory entry (masked with 0777),
// or 0755 when the archive has none.
Result<void> unpack_archive(std::string_view archive, const std::filesystem::path& destination);

}  // namespace korvanta::updater
