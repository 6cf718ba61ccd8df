/*
 * Assembles the JavaScript that the web view runs, from embedded script texts and values known at
 * run time. Scripts for document start are copied and their placeholders filled in, with strings
 * going through js_literal so that they arrive quoted and escaped. Answers and events for a loaded
 * document share delivery_script, which names the document they are meant for.
 */
#include "shell/page_scripts.h"

#include <string_view>

#include "shell/bridge.h"

namespace korvanta::embedded {
// Without extern, a const array at namespace scope would be private to this source file and could
// not refer to the embedded text.
extern const char page_script_isolated_channel[];
extern const char page_script_file_input[];
extern const char page_script_show_picker[];
extern const char page_script_message_channel[];
extern const char page_script_bridge_bootstrap[];
extern const char page_script_bridge_transport[];
extern const char page_script_labels[];
extern const char page_script_freeze_prototype[];
extern const char page_script_bridge_core[];
extern const char page_script_service_dialog[];
extern const char page_script_service_path[];
extern const char page_script_service_event[];
extern const char page_script_service_window[];
extern const char page_script_service_webview[];
}  // namespace korvanta::embedded

namespace korvanta::shell {
namespace {

// JSON text as a JavaScript literal. Invalid UTF-8 is replaced rather than passed into the page.
std::string js_literal(const nlohmann::json& value) {
  // The default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the shell sends a document: in the shell's world, handed as a text to isolated_channel.js, which
// passes it to the bridge in the page's world if it is that document's.
std::string delivery_script(const std::string& document, const nlohmann::json& message) {
  // The typeof test makes this do nothing where the channel script has not run. The message is
  // encoded twice, first to JSON text and then to a string literal: [0,7,"a"] for document "d1" is
  // passed as ("d1", "[0,7,\"a\"]").
  return "typeof __KORVANTA_DELIVER__ === 'function' && __KORVANTA_DELIVER__(" + js_literal(document) + ", " +
         js_literal(js_literal(message)) + ");";
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search goes on after the inserted value, so a value that contains the placeholder cannot
  // loop forever.
  for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos + value.size()))
    text.replace(pos, placeholder.size(), value);
}

}  // namespace

std::string isolated_channel_script() {
  std::string script = embedded::page_script_isolated_channel;
  // Taken from the bridge's own constant, so script and shell share one limit.
  replace_all(script, "__KORVANTA_MAX_MESSAGE_BYTES__", std::to_string(PageBridge::kMaxMessageBytes));
  return script;
}

std::string file_input_script() { return embedded::page_script_file_input; }
std::string show_picker_script() { return embedded::page_script_show_picker; }

std::string dialog_service_script() { return embedded::page_script_service_dialog; }
std::string path_service_script() { return embedded::page_script_service_path; }
std::string event_service_script() { return embedded::page_script_service_event; }
std::string window_service_script() { return embedded::page_script_service_window; }
std::string webview_service_script() { return embedded::page_script_service_webview; }

std::vector<PageScript> build_page_script_list(const BridgeSettings& bridge, const ServiceRegistry& services) {
  std::vector<PageScript> list;
  list.push_back({embedded::page_script_message_channel, true});
  list.push_back({embedded::page_script_bridge_bootstrap, true});

  std::string transport = embedded::page_script_bridge_transport;
  // js_literal brings its own quotes, so the placeholder must stand bare in the script.
  replace_all(transport, "__KORVANTA_INVOKE_KEY__", js_literal(bridge.invoke_key));
  list.push_back({std::move(transport), true});

  std::string labels = embedded::page_script_labels;
  replace_all(labels, "__KORVANTA_WINDOW_LABEL__", js_literal(bridge.window_label));
  replace_all(labels, "__KORVANTA_WEBVIEW_LABEL__", js_literal(bridge.webview_label));
  list.push_back({std::move(labels), true});

  std::string core;
  // Joined to the core as one script, so the freezing comes directly before it. The newline keeps
  // a closing line comment in the first from swallowing the start of the second.
  if (bridge.freeze_prototype) core += std::string(embedded::page_script_freeze_prototype) + "\n";
  core += embedded::page_script_bridge_core;
  replace_all(core, "__KORVANTA_MAX_WAITING_CALLS__", std::to_string(PageBridge::kMaxWaitingCalls));
  list.push_back({std::move(core), true});

  for (const auto& service : services.all()) {
    if (!service.page_script) continue;
    // The function wrapper keeps a service's var and function declarations out of the page's
    // global scope. Each service decides for itself whether subframes get its script.
    list.push_back({"(function () { " + service.page_script->source + " })();", service.page_script->main_frame_only});
  }
  return list;
}

std::string page_callback_script(const std::string& document, std::uint32_t callback, const nlohmann::json& value) {
  // The leading 0 marks an answer to a call, where page_event_script puts 1 for an event; the
  // receiving script has to agree on these numbers and on the order of the fields.
  return delivery_script(document, nlohmann::json::array({0, callback, value}));
}

std::string page_event_script(const std::string& document, const std::string& event, std::uint64_t event_id,
                              const nlohmann::json& payload) {
  return delivery_script(document, nlohmann::json::array({1, event, event_id, payload}));
}

}  // namespace korvanta::shell
