#include "app/data_folder.h"

#include <cstdlib>

namespace korvanta {

std::filesystem::path data_folder(const std::string& identifier) {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
  }
  return base / identifier;
}

}  // namespace korvanta
