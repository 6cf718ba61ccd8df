#include "app/data_folder.h"

#include <cstdlib>

namespace korvanta {

namespace fs = std::filesystem;

fs::path data_folder(const std::string& identifier) {
  fs::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/") / ".local" / "share";
  }
  return base / identifier;
}

fs::path install_lock_file(const std::string& identifier) { return data_folder(identifier) / "update.lock"; }

}  // namespace korvanta
