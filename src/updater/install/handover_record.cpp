/*
 * Stores the hand-over record as one line of JSON in the working folder and uses it to find the
 * old bundle again. Writing and removing go through the durable file helpers, so the record's
 * presence on disk can be relied on after a crash. Reading accepts a record only when its version
 * and both inode numbers have the expected types. kept_old_bundle then compares the recorded
 * number with the folders present, instead of trusting their names.
 */
#include "updater/install/handover_record.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "system/durability.h"

namespace korvanta::updater {

namespace fs = std::filesystem;

fs::path handover_record_file(const fs::path& working_folder) { return working_folder / "handover"; }

Result<void> write_handover_record(const fs::path& working_folder, const HandoverRecord& record) {
  const nlohmann::json text = {{"version", record.version},
                               {"new_bundle", static_cast<std::uint64_t>(record.new_bundle)},
                               {"old_bundle", static_cast<std::uint64_t>(record.old_bundle)},
                               {"rolling_back", record.rolling_back}};
  return system::write_file_durably(handover_record_file(working_folder), text.dump() + "\n");
}

std::optional<HandoverRecord> read_handover_record(const fs::path& working_folder) {
  std::ifstream in(handover_record_file(working_folder));
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, broken text gives a discarded value, which is not an object, so a
  // truncated record reads as none.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string() ||
      !json.contains("new_bundle") || !json["new_bundle"].is_number_unsigned() || !json.contains("old_bundle") ||
      !json["old_bundle"].is_number_unsigned())
    return std::nullopt;
  HandoverRecord record;
  record.version = json["version"].get<std::string>();
  record.new_bundle = static_cast<ino_t>(json["new_bundle"].get<std::uint64_t>());
  record.old_bundle = static_cast<ino_t>(json["old_bundle"].get<std::uint64_t>());
  // Earlier versions wrote no such member; anything but true is no roll-back.
  record.rolling_back = json.contains("rolling_back") && json["rolling_back"] == true;
  return record;
}

Result<void> remove_handover_record(const fs::path& working_folder) {
  return system::remove_file_durably(handover_record_file(working_folder));
}

ino_t folder_identity(const fs::path& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return st.st_ino;
}

std::optional<fs::path> kept_old_bundle(const fs::path& working_folder) {
  const auto record = read_handover_record(working_folder);
  if (!record) {
    // Without a record only "previous" qualifies, because "staged" could just as well hold the new
    // bundle.
    struct stat st;
    if (lstat((working_folder / "previous").c_str(), &st) != 0) return std::nullopt;
    return working_folder / "previous";
  }
  // With old_bundle 70 and new_bundle 81, "staged" has 81 before the exchange and nothing matches;
  // afterwards it has 70 and is returned.
  for (const char* name : {"previous", "staged"})
    if (folder_identity(working_folder / name) == record->old_bundle) return working_folder / name;
  return std::nullopt;
}

}  // namespace korvanta::updater
