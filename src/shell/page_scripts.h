#pragma once
// The scripts the web view runs at document start of every page, kept as real .js files under
// page_scripts/ and embedded at build time.

#include <string>
#include <vector>

#include "shell/platform.h"
#include "shell/service.h"

namespace korvanta::shell {

// Service scripts, registered by the services that bring them.
std::string dialog_service_script();   // replaces window.alert and window.confirm
std::string path_service_script();     // path separator and delimiter in the plugin table
std::string event_service_script();    // the hook that unregisters event listeners
std::string window_service_script();   // drag regions
std::string webview_service_script();  // window.print

struct BridgeSettings {
  std::string invoke_key;       // the per-launch key; reaches the page only through the transport script
  std::string window_label;
  std::string webview_label;
  bool freeze_prototype = false;
};

// The whole list for one web view, in order: message channel, bridge bootstrap, transport, labels,
// bridge core, then each registered service's script wrapped as "(function () { ", script, " })();".
std::vector<PageScript> build_page_script_list(const BridgeSettings& bridge, const ServiceRegistry& services);

}  // namespace korvanta::shell
