#include "page_services/builtin_services.h"

#include <memory>

#include "shell/page_scripts.h"

namespace korvanta::page_services {

namespace {

using WindowOperation = Result<void> (shell::Platform::*)(const std::string&);

// Runs a window operation of the platform on the main thread for the calling window and answers with
// null or the platform's error text. If the loop has already ended, the call gets no answer, like any
// other work that can no longer reach the main thread.
void run_on_window(shell::Platform& platform, WindowOperation operation, const std::string& window_label,
                   shell::PageReplyFn& reply) {
  auto work = [&platform, operation, window_label, reply = std::move(reply)] {
    Result<void> outcome = (platform.*operation)(window_label);
    reply(outcome ? shell::PageReply::success(nullptr) : shell::PageReply::failure(outcome.error().message));
  };
  if (platform.is_main_thread())
    work();
  else
    platform.post(std::move(work));
}

shell::ServiceDescription with_script(std::string name, std::string script) {
  shell::ServiceDescription d;
  d.name = std::move(name);
  d.page_script = shell::PageScript{std::move(script), true};
  d.handle = [](const std::string&, const shell::PageCall&, shell::PageReplyFn&) { return false; };
  return d;
}

shell::ServiceDescription bare(std::string name) {
  shell::ServiceDescription d;
  d.name = std::move(name);
  d.handle = [](const std::string&, const shell::PageCall&, shell::PageReplyFn&) { return false; };
  return d;
}

}  // namespace

void register_builtin_services(shell::ServiceRegistry& registry, shell::Platform& platform) {
  registry.add(with_script("path", shell::path_service_script()));
  registry.add(with_script("event", shell::event_service_script()));

  auto window = with_script("window", shell::window_service_script());
  window.handle = [&platform](const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply) {
    if (command == "start_dragging") {
      run_on_window(platform, &shell::Platform::start_dragging, call.window_label, reply);
      return true;
    }
    if (command == "internal_toggle_maximize") {
      run_on_window(platform, &shell::Platform::toggle_maximize, call.window_label, reply);
      return true;
    }
    return false;
  };
  registry.add(std::move(window));

  auto webview = with_script("webview", shell::webview_service_script());
  webview.handle = [&platform](const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply) {
    if (command != "print") return false;
    // The web view prints into the window that holds it.
    run_on_window(platform, &shell::Platform::print, call.window_label, reply);
    return true;
  };
  registry.add(std::move(webview));

  for (const char* name : {"app", "resources", "image", "menu"}) registry.add(bare(name));
}

}  // namespace korvanta::page_services
