// A small program around the real GTK backend: one window with the real page script list, loading the
// page given on the command line, and a page-call handler that drops calls without this run's invoke key
// and refuses every command the way the product's command gate does, except a harmless echo command and
// the event service's listen and unlisten. Writes what happens to stdout, one line per event (the first
// names the invoke key, made afresh for each run as the product does), for the test that drives it.
//
//   shell_gtk_harness --url URL [--identifier ID] [--system-alert TITLE]

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "shell/page_scripts.h"
#include "shell/platform.h"
#include "shell/service.h"

using namespace korvanta;
using namespace korvanta::shell;

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

// 32 random bytes as 64 lower-case hex digits, the form of the product's key.
std::string make_key() {
  unsigned char bytes[32] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, identifier = "org.korvanta.harness", system_alert;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--url")) url = argv[i + 1];
    else if (!std::strcmp(argv[i], "--identifier")) identifier = argv[i + 1];
    else if (!std::strcmp(argv[i], "--system-alert")) system_alert = argv[i + 1];
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: %s --url URL [--identifier ID] [--system-alert TITLE]\n", argv[0]);
    return 2;
  }

  auto platform = make_platform();
  if (auto r = platform->create_event_loop(); !r) {
    std::fprintf(stderr, "create_event_loop: %s\n", r.error().message.c_str());
    return 3;
  }
  platform->on_menu_activation([](const std::string& id) { say("menu " + id); });
  MenuBar menu{{Submenu{"Korvanta", true, {MenuItem{"check-updates", "检查更新…", true, std::nullopt}}}}};
  if (auto r = platform->set_main_menu(menu); !r) return 4;

  ServiceRegistry services;
  services.add({"dialog", PageScript{dialog_service_script(), true}, nullptr, nullptr});
  services.add({"path", PageScript{path_service_script(), true}, nullptr, nullptr});
  services.add({"event", PageScript{event_service_script(), true}, nullptr, nullptr});
  services.add({"window", PageScript{window_service_script(), true}, nullptr, nullptr});
  services.add({"webview", PageScript{webview_service_script(), true}, nullptr, nullptr});
  const std::string key = make_key();
  say("key " + key);
  BridgeSettings bridge{key, "main", "main", false};
  std::atomic<int> next_event_id{1};

  Platform* p = platform.get();
  int status = p->run_event_loop([&](const LoopEvent& event) {
    switch (event.kind) {
      case LoopEventKind::Ready: {
        say("ready");
        WindowRequest request;
        request.settings.label = "main";
        request.settings.title = "Korvanta Harness";
        request.settings.width = 1280;
        request.settings.height = 800;
        request.settings.min_width = 800;
        request.settings.min_height = 600;
        request.start_url = url;
        request.scripts = build_page_script_list(bridge, services);
        request.app_identifier = identifier;
        request.on_page_call = [&key, &next_event_id](PageCall call, PageReplyFn reply) {
          nlohmann::json seen = {{"command", call.command}, {"args", call.args},   {"headers", call.headers},
                                 {"page_url", call.page_url}, {"window", call.window_label},
                                 {"webview", call.webview_label}, {"key_ok", call.key == key}};
          say("call " + seen.dump());
          if (call.key != key) return;  // dropped, as the gate does
          if (call.command == "korvanta-test|echo") {
            // Answered from another thread, as services do.
            std::thread([seen, reply]() mutable { reply(PageReply::success(seen)); }).detach();
            return;
          }
          if (call.command == "plugin:event|listen") return reply(PageReply::success(next_event_id++));
          if (call.command == "plugin:event|unlisten") return reply(PageReply::success(nullptr));
          reply(PageReply::failure("Command " + call.command + " not allowed by ACL"));
        };
        if (auto r = p->create_window(std::move(request)); !r) {
          say("create_window failed: " + r.error().message);
          p->post_exit_request(std::nullopt);
        }
        if (!system_alert.empty()) {
          std::thread([p, system_alert] {
            AlertSpec alert{system_alert, "from a display thread", AlertLevel::Warning, {std::nullopt, "Later"}};
            say("system-alert " + std::to_string(p->show_system_alert(alert)));
          }).detach();
        }
        break;
      }
      case LoopEventKind::CloseRequested: say("close-requested " + event.window_label); break;
      case LoopEventKind::Destroyed:
        say("destroyed " + event.window_label);
        if (p->window_labels().empty()) p->post_exit_request(std::nullopt);
        break;
      case LoopEventKind::ExitRequested: say("exit-requested"); break;
      case LoopEventKind::Exit: say("exit"); break;
    }
  });
  say("status " + std::to_string(status));
  std::fflush(stdout);
  std::_Exit(status);
}
