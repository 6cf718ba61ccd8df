#pragma once
// The program's data folder, where it keeps what it writes of its own (the failed-update record, the
// installations' lock file, the window's place; the website data lives there too):
// "$XDG_DATA_HOME/<identifier>", $XDG_DATA_HOME defaulting to ~/.local/share.

#include <filesystem>
#include <string>

namespace korvanta {

std::filesystem::path data_folder(const std::string& identifier);

// The program's state folder, for what it keeps about what happened (the update log):
// "$XDG_STATE_HOME/<identifier>", $XDG_STATE_HOME defaulting to ~/.local/state.
std::filesystem::path state_folder(const std::string& identifier);

// The update log (updater/update_log.h), "update.log" in the state folder, with "update.log.1" beside it.
std::filesystem::path update_log_file(const std::string& identifier);

// The lock file that keeps two installations of this user from replacing the bundle at the same time.
std::filesystem::path install_lock_file(const std::string& identifier);

}  // namespace korvanta
