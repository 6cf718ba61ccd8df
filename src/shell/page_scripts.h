#pragma once
// The scripts the web view runs at document start of every page, kept as real .js files under
// page_scripts/ and embedded at build time.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The shell's end of the message channel, for the backend to run at document start in the top-level
// document only, in a script world of the shell's own that also holds the "ipc" message handler, before
// the list below. It hands the handler, for each message, [document identity, document address, text],
// and hands the scripts below on to the bridge in the page's world.
std::string isolated_channel_script();

// The two halves of telling the backend, just before the engine asks for a file chooser, whether the input
// asked for folders: the click listener and the channel's end in the same world as the one above
// (it posts to a "korvantaFileInput" message handler), and the showPicker patch in the page's world. Both
// in the top-level document only, before the page's scripts; for a backend whose engine does not say it.
std::string file_input_script();
std::string show_picker_script();

// The whole list for one web view, in order: message channel, bridge bootstrap, transport, labels,
// bridge core, then each registered service's script wrapped as "(function () { ", script, " })();".
std::vector<PageScript> build_page_script_list(const BridgeSettings& bridge, const ServiceRegistry& services);

// Scripts a backend evaluates in the shell's world of the top frame, for the document with the given
// identity (the one its messages came with) and no other: the answer to one call (the callback id the call
// named for success or for failure, and the value it receives), and one event for one listener that the
// shell accepted (the event id its answer to the listen call gave).
std::string page_callback_script(const std::string& document, std::uint32_t callback, const nlohmann::json& value);
std::string page_event_script(const std::string& document, const std::string& event, std::uint64_t event_id,
                              const nlohmann::json& payload);

// The names of the events the shell emits for files dragged onto a window.
inline constexpr const char* kDragEnterEvent = "korvanta://drag-enter";
inline constexpr const char* kDragOverEvent = "korvanta://drag-over";
inline constexpr const char* kDragDropEvent = "korvanta://drag-drop";
inline constexpr const char* kDragLeaveEvent = "korvanta://drag-leave";

}  // namespace korvanta::shell
