/*
 * Finds the directory an update replaces by path arithmetic alone, without looking at the disk.
 */
#include "updater/install_location.h"

#include <filesystem>

namespace korvanta::updater {

Result<std::string> install_location_for(const std::string& executable) {
  namespace fs = std::filesystem;
  const Error not_found = make_error("Failed to determine updater package extract path.");
  fs::path exe(executable);
  if (!exe.has_filename() || !exe.has_parent_path()) return not_found;
  fs::path dir = exe.parent_path();
  if (dir.string().find("Contents/MacOS") == std::string::npos) return dir.string();
  // .app/Contents/MacOS -> .app
  fs::path contents = dir.parent_path();
  if (contents.empty() || contents == dir) return not_found;
  fs::path bundle = contents.parent_path();
  // A relative path can run out here: "Contents/MacOS/app" gives "Contents" and then an empty
  // parent, which fails instead of returning an empty location.
  if (bundle.empty() || bundle == contents) return not_found;
  return bundle.string();
}

}  // namespace korvanta::updater
