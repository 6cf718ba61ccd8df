#pragma once
// Building the new bundle from the installed one and a verified patch (delta/patch_format.h), in the
// working folder, as unpack_archive does from an archive. The installed bundle is only read: every old
// file's hash is checked before it is used, and every result's hash after it is made. An unchanged file
// becomes a hard link to the old one where owner and mode allow it (docs/delta-updates.md says why),
// otherwise a copy.
//
// The patch is signed and verified before it comes here, and is still read as untrusted: nothing is
// written outside `destination` (paths with "..", absolute paths, an entry whose folder the patch did not
// make first, links whose targets leave the bundle are refused), and old files are opened without
// following symbolic links.

#include <filesystem>
#include <string>

#include "common/result.h"
#include "updater/stage/unpack.h"

namespace korvanta::updater {

struct PatchVersions {
  std::string from;  // the installed release: the patch must start from it
  std::string to;    // the announced release: the patch must make it
};

// Builds into `destination`, an existing empty folder. Errors: "The update patch is damaged: ...", "The
// update patch is from ... to ...", "The installed bundle's <file> is not as it was released", or the
// system's text. The bundle folder's mode is returned as unpack_archive returns it; until then the
// folder is 0700.
Result<UnpackedBundle> apply_patch(const std::filesystem::path& patch_file, const std::filesystem::path& old_bundle,
                                   const std::filesystem::path& destination, const PatchVersions& versions);

}  // namespace korvanta::updater
