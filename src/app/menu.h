#pragma once
// The application menu: one submenu with one command, "检查更新…".

#include <string>

#include "common/result.h"
#include "shell/platform.h"

namespace korvanta {

class ShellHandle;

inline constexpr const char* kCheckUpdatesId = "check-updates";

// Builds the menu bar: the submenu "Orbelune" holding exactly the "check-updates" item.
Result<shell::MenuBar> build_menu(const ShellHandle& handle);

// The one menu-event handler: starts a manual check for exactly "check-updates"; ignores anything else.
void handle_menu_event(const ShellHandle& handle, const std::string& id);

}  // namespace korvanta
