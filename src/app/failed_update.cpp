/*
 * Keeps a single version string in a small text file: each write replaces the whole record, so a
 * later failure displaces the earlier one, and reading strips the line feed that writing adds.
 */
#include "app/failed_update.h"

#include <fstream>
#include <iterator>

#include "app/data_folder.h"
#include "system/atomic_file.h"

namespace korvanta {

namespace fs = std::filesystem;

fs::path failed_update_file(const std::string& identifier) { return data_folder(identifier) / "failed-update"; }

std::optional<std::string> failed_update_version(const std::string& identifier) {
  std::ifstream in(failed_update_file(identifier));
  if (!in) return std::nullopt;
  std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  // An empty file, or one holding only line ends, counts as no record, like a file that cannot be
  // opened.
  if (version.empty()) return std::nullopt;
  return version;
}

void remember_failed_update(const std::string& identifier, const std::string& version) {
  // Best effort: without the record, the next check offers the same version again.
  (void)system::replace_file_atomically(failed_update_file(identifier), version + "\n");
}

}  // namespace korvanta
