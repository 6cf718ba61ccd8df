#include "app/data_folder.h"

#include <cstdlib>

namespace korvanta {

namespace fs = std::filesystem;

namespace {

// An XDG base directory: the variable when it holds an absolute path, else its default below $HOME.
fs::path base_folder(const char* variable, const char* below_home) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local" / below_home;
}

}  // namespace

fs::path data_folder(const std::string& identifier) { return base_folder("XDG_DATA_HOME", "share") / identifier; }

fs::path state_folder(const std::string& identifier) { return base_folder("XDG_STATE_HOME", "state") / identifier; }

fs::path update_log_file(const std::string& identifier) { return state_folder(identifier) / "update.log"; }

fs::path install_lock_file(const std::string& identifier) { return data_folder(identifier) / "update.lock"; }

}  // namespace korvanta
