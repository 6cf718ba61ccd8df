#pragma once
// The version of an update that did not start, remembered in the program's data folder
// ($XDG_DATA_HOME/<identifier>, beside the website data), so that the silent check does not offer exactly
// that version again. A check from the menu still offers it, and a newer version is offered as usual.

#include <filesystem>
#include <optional>
#include <string>

namespace korvanta {

// "$XDG_DATA_HOME/<identifier>/failed-update" ($XDG_DATA_HOME defaulting to ~/.local/share).
std::filesystem::path failed_update_file(const std::string& identifier);

std::optional<std::string> failed_update_version(const std::string& identifier);

// Failures to write are not reported: at worst the same version is offered once more.
void remember_failed_update(const std::string& identifier, const std::string& version);

}  // namespace korvanta
