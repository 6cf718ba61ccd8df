#pragma once
// The program's data folder, $XDG_DATA_HOME/<identifier> ($XDG_DATA_HOME defaulting to ~/.local/share),
// beside the website data: the few files the program keeps of its own (the failed-update record, the
// installations' lock file) live there.

#include <filesystem>
#include <string>

namespace korvanta {

std::filesystem::path program_data_folder(const std::string& identifier);

// The lock file that keeps two installations of this user from replacing the bundle at the same time.
std::filesystem::path install_lock_file(const std::string& identifier);

}  // namespace korvanta
