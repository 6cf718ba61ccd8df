/*
 * Finds the bundle by walking up three levels from the executable's path, and touches the disk
 * only to check for the property list.
 */
#include "updater/install/install_location.h"

#include <sys/stat.h>

#include <filesystem>

namespace korvanta::updater {

Result<std::string> install_location_for(const std::string& executable) {
  namespace fs = std::filesystem;
  const Error not_found = make_error("Failed to determine updater package extract path.");
  const fs::path exe(executable);
  if (!exe.is_absolute() || !exe.has_filename()) return not_found;
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return not_found;
  const std::string name = bundle.filename().string();
  // A bare ".app" is refused, and the length test first keeps size() - 4 from wrapping around on
  // shorter names.
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) return not_found;
  struct stat st;
  if (stat((contents / "Info.plist").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found;
  return bundle.string();
}

}  // namespace korvanta::updater
