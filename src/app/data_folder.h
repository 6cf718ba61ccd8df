#pragma once
// The program's data folder, where it keeps what it writes of its own (the website data lives there too):
// "$XDG_DATA_HOME/<identifier>", $XDG_DATA_HOME defaulting to ~/.local/share.

#include <filesystem>
#include <string>

namespace korvanta {

std::filesystem::path data_folder(const std::string& identifier);

}  // namespace korvanta
