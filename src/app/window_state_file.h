#pragma once
// The main window's place, kept between runs in the program's data folder as "window-state.json" (its
// form: config/window_state.h). Written whole or not at all, so a crash never leaves half a file; a file
// that is missing, empty, unreadable or not a placement is no saved state.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/window_state.h"

namespace korvanta {

std::filesystem::path window_state_file(const std::string& identifier);

std::optional<WindowPlacement> read_window_state(const std::string& identifier);

Result<void> write_window_state(const std::string& identifier, const WindowPlacement& placement);

}  // namespace korvanta
