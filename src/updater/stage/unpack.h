#pragma once
// Unpacking a verified update archive (a gzip-compressed tar in a file) into the staging folder, which
// then becomes the new application bundle.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvanta::updater {

struct UnpackedBundle {
  // The mode the bundle's own folder is to have once it is in place (the archive's top-level entry,
  // masked with 0755, or 0755 when the archive has none). Until then the folder is 0700.
  mode_t root_mode = 0755;
};

// One entry of an archive as its checks see it.
struct ArchiveEntryHead {
  std::string path;                     // as the archive names it
  mode_t type = 0;                      // S_IFREG, S_IFDIR, S_IFLNK, ... (libarchive's AE_IF* are the same)
  std::optional<std::string> hardlink;  // the path of the entry it is a hard link to
  std::optional<std::string> symlink;   // a symbolic link's target; absent when the archive gives none
};

// Where an entry that passed its checks lands: the top-level folder it lies in, its components below it
// (none for that folder's own entry), and a hard link's target the same way.
struct EntryPlace {
  std::string top;
  std::vector<std::string> parts;
  std::vector<std::string> hardlink_parts;
};

// The checks of one entry that need nothing but the entry and the top-level folder the archive's
// entries lie in (empty before the first entry): no empty or absolute path, no "..", no second
// top-level folder, that folder's own entry a folder, a hard link to an entry inside it, a symbolic
// link that stays inside it on paper, and no type but folder, file and link. What lies on disk (a link
// on the way to a hard link's target, a link that leaves through another) is checked by unpack_archive.
Result<EntryPlace> check_entry(const ArchiveEntryHead& entry, const std::optional<std::string>& top);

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
