#pragma once
// The record of a hand-over that is not yet judged. It is written and synced in the working folder before
// the new bundle is swapped in, and removed (durably) once the new version is confirmed or the old one is
// back. It names the new version and tells the two bundles apart by their folders' inode numbers, which a
// rename keeps: after a crash the sweep can tell "swapped, not yet confirmed" (the old bundle is kept)
// from "never swapped" or "swapped back" (the folder goes), whatever names the bundles then have; and
// whether a roll-back had begun (the old bundle goes back).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace korvanta::updater {

struct HandoverRecord {
  std::string version;    // the new version
  ino_t new_bundle = 0;   // the new bundle's folder
  ino_t old_bundle = 0;   // the old bundle's folder, kept in the working folder until the judgement
  // The new version did not start and the old bundle goes back: set before the roll-back moves anything,
  // so that nothing after it confirms the new version. Absent from records of earlier versions: false.
  bool rolling_back = false;
};

// "handover" in the working folder.
std::filesystem::path handover_record_file(const std::filesystem::path& working_folder);

Result<void> write_handover_record(const std::filesystem::path& working_folder, const HandoverRecord& record);

// The record, or nothing when there is none or it cannot be read.
std::optional<HandoverRecord> read_handover_record(const std::filesystem::path& working_folder);

Result<void> remove_handover_record(const std::filesystem::path& working_folder);

// The inode number of a folder (not following a link), or 0 when it is missing.
ino_t folder_identity(const std::filesystem::path& folder);

// The old bundle a working folder keeps: the one the record names (after a crash it may still be under the
// name the new one was staged under), or "previous" when there is no record.
std::optional<std::filesystem::path> kept_old_bundle(const std::filesystem::path& working_folder);

}  // namespace korvanta::updater
