#pragma once
// Making a patch from one release's bundle to the next (the maker's side; tools/korvanta-delta).

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "delta/patch_format.h"

namespace korvanta::delta {

struct MakeOptions {
  int level = 19;  // zstd's compression level for patches and new content
  // Files larger than this (old or new) are shipped as new content instead of being patched.
  std::uint64_t max_patched_size = kMaxPatchedFileSize;
};

struct MakeReport {
  std::uint64_t folders = 0, links = 0, unchanged = 0, patched = 0, added = 0;
  std::uint64_t size = 0;  // of the patch file
};

// Writes the patch that turns the bundle folder `old_bundle` (release `from_version`) into `new_bundle`
// (release `to_version`) to `out`. Every file of the new bundle becomes: the old file with the same
// content (at its own path or, renamed, at another), else a binary patch against the old file at the
// same path, else new content. Only folders, regular files and symbolic links may be in either bundle.
Result<MakeReport> make_patch(const std::filesystem::path& old_bundle, const std::filesystem::path& new_bundle,
                              const std::string& from_version, const std::string& to_version,
                              const std::filesystem::path& out, const MakeOptions& options = {});

}  // namespace korvanta::delta
