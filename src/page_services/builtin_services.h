#pragma once
// The built-in page services, each with the least that the page scripts need of it. Their commands pass
// the command gate like any other; with the product's empty grant tables the page reaches none of them.

#include "shell/platform.h"
#include "shell/service.h"

namespace korvanta::page_services {

// Adds, in this order: "path", "event", "window", "webview", "app", "resources", "image", "menu".
// "window" handles "start_dragging" and "internal_toggle_maximize" on the calling window, "webview"
// handles "print"; every other command is not found. The platform must outlive the registry.
void register_builtin_services(shell::ServiceRegistry& registry, shell::Platform& platform);

}  // namespace korvanta::page_services
