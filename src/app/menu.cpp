/*
 * Builds the menu and answers its events; both sides use kCheckUpdatesId, so the item shown and
 * the event acted on stay matched.
 */
#include "app/menu.h"

#include "app/shell_handle.h"
#include "app/update_flow.h"

namespace korvanta {

Result<shell::MenuBar> build_menu(const ShellHandle&) {
  shell::MenuItem check{kCheckUpdatesId, "检查更新…", true, std::nullopt};
  shell::Submenu product{"Orbelune", true, {check}};
  return shell::MenuBar{{product}};
}

void handle_menu_event(const ShellHandle& handle, const std::string& id) {
  if (id == kCheckUpdatesId) check_for_updates(handle, true);
}

}  // namespace korvanta
