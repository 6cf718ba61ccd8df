// A small program around the real GTK backend: one window with the real page script list, loading the
// page given on the command line, and a page-call handler that drops calls without this run's invoke key
// and refuses every command the way the product's command gate does, except a harmless echo command and
// the event service's listen and unlisten. With --gate product, the calls go instead to the product's own
// command gate (empty grant tables, the page's address as the page base) over the services the product
// registers. Writes what happens to stdout, one line per event (the first names the invoke key, made
// afresh for each run as the product does), for the test that drives it. Every file chooser that opens is
// reported ("chooser" and what it picks) and cancelled. With --media-answers, the web view uses the engine's
// mock camera and microphone (a test build's setting, never the product's), each camera and microphone
// prompt is reported ("media-prompt" and what it names) and answered in turn from the comma-separated list
// ("allow" or "deny"; "deny" once the list is used up), and the page may ask whether a main-frame load is
// under way that has not committed yet (command "korvanta-test|main-frame-provisional").
//
//   shell_gtk_harness --url URL [--identifier ID] [--system-alert TITLE] [--gate product]
//                     [--media-answers allow,deny,...]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "page_services/builtin_services.h"
#include "page_services/command_gate.h"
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

// Reports each file chooser once it shows, and cancels it: the page gets no file, and the next one can open.
gboolean report_file_choosers(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  g_list_foreach(windows, reinterpret_cast<GFunc>(g_object_ref), nullptr);  // a response may destroy one
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (!GTK_IS_FILE_CHOOSER(window) || !GTK_IS_DIALOG(window) || !gtk_widget_get_mapped(window)) continue;
    if (g_object_get_data(G_OBJECT(window), "korvanta-reported")) continue;
    g_object_set_data(G_OBJECT(window), "korvanta-reported", GINT_TO_POINTER(1));
    const GtkFileChooserAction action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(window));
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    nlohmann::json seen = {{"folders", action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
                           {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(window)))},
                           {"title", title ? title : ""}};
    say("chooser " + seen.dump());
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
  }
  g_list_free_full(windows, g_object_unref);
  return G_SOURCE_CONTINUE;
}

constexpr char kMediaPromptTitle[] = "Korvanta Media Prompt";
std::vector<std::string> media_answers;

AlertSpec report_media_prompt(const MediaPermissionRequest& request) {
  nlohmann::json seen = {{"origin", request.origin ? nlohmann::json(*request.origin) : nlohmann::json()},
                         {"video", request.video}, {"audio", request.audio}};
  say("media-prompt " + seen.dump());
  return {kMediaPromptTitle, request.origin.value_or(""), AlertLevel::Info, {std::string("允许"), std::string("拒绝")}};
}

// Answers each camera and microphone prompt once it shows: the first button allows, the second denies.
gboolean answer_media_prompts(gpointer) {
  static std::size_t answered = 0;
  GList* windows = gtk_window_list_toplevels();
  g_list_foreach(windows, reinterpret_cast<GFunc>(g_object_ref), nullptr);
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (!GTK_IS_DIALOG(window) || !gtk_widget_get_mapped(window)) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    if (!title || std::strcmp(title, kMediaPromptTitle) != 0) continue;
    if (g_object_get_data(G_OBJECT(window), "korvanta-reported")) continue;
    g_object_set_data(G_OBJECT(window), "korvanta-reported", GINT_TO_POINTER(1));
    const bool allow = answered < media_answers.size() && media_answers[answered] == "allow";
    ++answered;
    say(std::string("media-answer ") + (allow ? "allow" : "deny"));
    gtk_dialog_response(GTK_DIALOG(window), allow ? 0 : 1);
  }
  g_list_free_full(windows, g_object_unref);
  return G_SOURCE_CONTINUE;
}

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Whether the main frame's load has started and not yet committed, as the web view's signal tells it.
bool main_frame_provisional = false;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  main_frame_provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
}

// The engine's mock capture devices for the web views of this run (Xvfb has no camera), and their loads
// watched.
void prepare_media() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    WebKitWebView* view = find_web_view(GTK_WIDGET(w->data));
    if (!view) continue;
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  g_list_free(windows);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, identifier = "org.korvanta.harness", system_alert, gate_kind, media;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--url")) url = argv[i + 1];
    else if (!std::strcmp(argv[i], "--media-answers")) media = argv[i + 1];
    else if (!std::strcmp(argv[i], "--identifier")) identifier = argv[i + 1];
    else if (!std::strcmp(argv[i], "--system-alert")) system_alert = argv[i + 1];
    else if (!std::strcmp(argv[i], "--gate")) gate_kind = argv[i + 1];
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

  const bool product_gate = gate_kind == "product";
  ServiceRegistry services;
  services.add({"dialog", PageScript{dialog_service_script(), true}, nullptr, nullptr});
  if (product_gate) {
    page_services::register_builtin_services(services, *platform);
  } else {
    services.add({"path", PageScript{path_service_script(), true}, nullptr, nullptr});
    services.add({"event", PageScript{event_service_script(), true}, nullptr, nullptr});
    services.add({"window", PageScript{window_service_script(), true}, nullptr, nullptr});
    services.add({"webview", PageScript{webview_service_script(), true}, nullptr, nullptr});
  }
  const std::string key = make_key();
  say("key " + key);
  BridgeSettings bridge{key, "main", "main", false};
  std::atomic<int> next_event_id{1};
  std::optional<page_services::CommandGate> gate;
  if (product_gate) {
    auto base = Url::parse(url);
    if (!base) return 2;
    gate.emplace(key, CommandGrants{}, std::move(base).value(), std::vector<std::string>{}, services);
  }

  Platform* p = platform.get();
  int status = p->run_event_loop([&](const LoopEvent& event) {
    switch (event.kind) {
      case LoopEventKind::Ready: {
        say("ready");
        g_timeout_add(50, report_file_choosers, nullptr);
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
        if (!media.empty()) {
          for (std::size_t start = 0; start <= media.size();) {
            const std::size_t comma = std::min(media.find(',', start), media.size());
            media_answers.push_back(media.substr(start, comma - start));
            start = comma + 1;
          }
          request.media_permission_prompt = report_media_prompt;
          g_timeout_add(50, answer_media_prompts, nullptr);
        }
        request.on_page_call = [&key, &next_event_id, &gate](PageCall call, PageReplyFn reply) {
          nlohmann::json seen = {{"command", call.command}, {"args", call.args},   {"headers", call.headers},
                                 {"page_url", call.page_url}, {"window", call.window_label},
                                 {"webview", call.webview_label}, {"key_ok", call.key == key}};
          say("call " + seen.dump());
          if (gate) return gate->on_page_call(std::move(call), std::move(reply));
          if (call.key != key) return PageCallVerdict::WrongKey;  // dropped, as the gate does
          if (call.command == "korvanta-test|echo") {
            // Answered from another thread, as services do.
            std::thread([seen, reply]() mutable { reply(PageReply::success(seen)); }).detach();
          } else if (call.command == "korvanta-test|main-frame-provisional") {
            reply(PageReply::success(main_frame_provisional));
          } else if (call.command == "plugin:event|listen") {
            reply(PageReply::success(next_event_id++));
          } else if (call.command == "plugin:event|unlisten") {
            reply(PageReply::success(nullptr));
          } else {
            reply(PageReply::failure("Command " + call.command + " not allowed by ACL"));
          }
          return PageCallVerdict::Taken;
        };
        if (auto r = p->create_window(std::move(request)); !r) {
          say("create_window failed: " + r.error().message);
          p->post_exit_request(std::nullopt);
        }
        if (!media.empty()) prepare_media();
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
