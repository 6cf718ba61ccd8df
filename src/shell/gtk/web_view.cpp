// The web view of a window: its website data store, page scripts and bridge channel, navigation and
// download policy, the extra trusted CA of demo and test builds, and reloading after a crash.

#include "shell/gtk/gtk_platform.h"
#include "shell/languages.h"
#include "shell/page_scripts.h"

namespace korvanta::shell::gtk {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show is dropped, never turned into a download.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      webkit_policy_decision_ignore(decision);
    else
      webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Every navigation, in the top frame and in frames, is allowed. A new-window action goes on to
  // "create", which opens nothing.
  webkit_policy_decision_use(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // The engine's own alert, confirm and prompt show nothing. Leaving a page is never held up.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  track_main_frame_load(*entry, event);
  if (event == WEBKIT_LOAD_COMMITTED) {
    entry->bridge->page_replaced();
    entry->next_chooser_picks_folders = false;  // what the last page told about its inputs
  }
  entry->recovery.load_changed(event);
}

std::string host_of(const char* address) {
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  return host;
}

bool trusted_by_extra_ca(const WindowEntry& entry, const char* address, GTlsCertificate* certificate) {
  if (entry.request.extra_trusted_ca_file.empty()) return false;
  const std::string host = host_of(address);
  if (host.empty()) return false;
  GTlsCertificate* ca = g_tls_certificate_new_from_file(entry.request.extra_trusted_ca_file.c_str(), nullptr);
  if (!ca) return false;
  GSocketConnectable* identity = g_network_address_new(host.c_str(), 0);
  const GTlsCertificateFlags problems = g_tls_certificate_verify(certificate, identity, ca);
  g_object_unref(identity);
  g_object_unref(ca);
  return problems == 0;
}

// Demo and test builds trust one more CA: a page whose certificate that CA signed (and that names the
// host) is allowed, then loaded again. Any other certificate problem is a page that cannot be reached.
gboolean on_tls_error(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                      gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (trusted_by_extra_ca(*entry, failing_uri, certificate)) {
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                      host_of(failing_uri).c_str());
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
  }
  // Never accepted: the unreachable page, and later the same verified connection again.
  if (!entry->request.unreachable_page) return FALSE;
  entry->recovery.show_unreachable_soon(failing_uri, UnreachableReason::Tls);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* entry = static_cast<WindowEntry*>(data);
  entry->bridge->page_replaced();
  // Reload the current page (with every page script); if nothing had loaded yet, start over.
  if (webkit_web_view_get_uri(view))
    webkit_web_view_reload(view);
  else
    webkit_web_view_load_uri(view, entry->request.start_url.c_str());
}

// The script world of the shell's own, in the top-level document only: the bridge's end of the message
// channel and the file-input helpers run there, and their message handlers are registered there alone. No
// page script and no frame reaches a handler of the shell's, and this world reads the document's address
// itself (WebKitGTK tells a message handler nothing of the frame that posted).
constexpr const char* kShellWorld = "korvanta-shell";

// The engine's file-chooser request does not say whether the input asked for folders
// (<input type=file webkitdirectory>): two scripts, in the top-level document only, tell the backend which
// kind of input a person is about to open there, just before the engine asks (page_scripts/file_input.js in
// the shell's world, page_scripts/show_picker.js in the page's). The macOS engine's request says it by itself
// (allowsDirectories). What they tell comes here.
void on_file_input_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  static_cast<WindowEntry*>(data)->next_chooser_picks_folders = g_strcmp0(text, "folders") == 0;
  g_free(text);
}

// A folder input gets a folder chooser; every other input the engine's own file chooser, which lets
// the person pick several files only when the input allows it.
gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->next_chooser_picks_folders) return FALSE;
  entry->next_chooser_picks_folders = false;
  FilePanelSpec spec;
  spec.mode = webkit_file_chooser_request_get_select_multiple(request) ? FilePanelMode::PickFolders
                                                                        : FilePanelMode::PickFolder;
  spec.start_directory = g_get_home_dir();  // rather than the recent files, which hold no folders
  GtkWidget* dialog = make_file_panel(GTK_WINDOW(entry->window), spec);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer req) {
        auto* chooser = WEBKIT_FILE_CHOOSER_REQUEST(req);
        FilePanelResult chosen = file_panel_result(GTK_WIDGET(d), response);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (!chosen || chosen->empty()) {
          webkit_file_chooser_request_cancel(chooser);
          return;
        }
        std::vector<const gchar*> paths;
        for (const auto& p : *chosen) paths.push_back(p.c_str());
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(chooser, paths.data());
      }),
      g_object_ref(request), +[](gpointer req, GClosure*) { g_object_unref(req); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  return TRUE;
}

// [document identity, document address, text], from the shell's world (page_scripts/isolated_channel.js):
// the sender comes from where the page cannot write, never from the view's current address.
void on_ipc_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_array(value)) return;
  std::string parts[3];
  for (guint i = 0; i < 3; ++i) {
    JSCValue* part = jsc_value_object_get_property_at_index(value, i);
    const bool is_text = jsc_value_is_string(part);
    if (is_text) {
      gchar* text = jsc_value_to_string(part);
      parts[i] = text ? text : "";
      g_free(text);
    }
    g_object_unref(part);
    if (!is_text) return;
  }
  auto* entry = static_cast<WindowEntry*>(data);
  entry->bridge->receive(PageBridge::Sender{std::move(parts[0]), std::move(parts[1])}, parts[2]);
}

}  // namespace

WebKitWebContext* GtkPlatform::web_context(const std::string& identifier) {
  if (context_) return context_;
  // The persistent default store, in the user's XDG folders named after the application. Cookies are
  // only kept on disk when the cookie manager is told where.
  std::string name = identifier;
  if (name.empty()) name = g_get_prgname() ? g_get_prgname() : "korvanta";
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  gchar* cookies = g_build_filename(data_dir, "cookies.sqlite", nullptr);
  g_mkdir_with_parents(data_dir, 0700);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  g_free(data_dir);
  g_free(cache_dir);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  register_unreachable_scheme(context_);

  // The person's languages as BCP 47 tags (navigator.language, Accept-Language), never the C locale.
  const std::vector<std::string> languages = preferred_languages();
  std::vector<const gchar*> tags;
  for (const auto& tag : languages) tags.push_back(tag.c_str());
  tags.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context_, tags.data());

  // No download handler: every download is cancelled before anything is written.
  g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                     g_signal_connect(download, "decide-destination",
                                      G_CALLBACK(+[](WebKitDownload* d, gchar*) -> gboolean {
                                        webkit_download_cancel(d);
                                        return TRUE;
                                      }),
                                      nullptr);
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  return context_;
}

Result<void> GtkPlatform::create_web_view(WindowEntry& entry) {
  const WindowRequest& request = entry.request;
  const WindowSettings& s = request.settings;
  std::weak_ptr<LoopGate> gate = gate_;
  PageBridge::Backend backend;
  backend.post_to_main = [gate](std::function<void()> work) {
    auto g = gate.lock();
    return g && g->post(std::move(work));
  };
  backend.evaluate = [e = &entry](const std::string& script) { e->evaluate(script); };
  entry.bridge = std::make_unique<PageBridge>(entry.label, entry.label, request.on_page_call, std::move(backend));

  // The scripts, all at document start: first the shell's world (the bridge's end of the channel, the
  // file-input helpers), then the page world (the showPicker patch and the page script list, in order).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // None of them runs in the shell's own unreachable page: it is not the chart's and has no bridge.
  const std::string own_pages = std::string(kUnreachableScheme) + "://*/*";
  const gchar* const not_in_own_pages[] = {own_pages.c_str(), nullptr};
  // `world`: the shell's, or none for the page's.
  auto add_script = [&](const std::string& source, bool top_frame_only, const char* world) {
    const auto frames = top_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    WebKitUserScript* user_script =
        world ? webkit_user_script_new_for_world(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, nullptr, not_in_own_pages)
              : webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       not_in_own_pages);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  };
  add_script(isolated_channel_script(), true, kShellWorld);
  add_script(file_input_script(), true, kShellWorld);
  add_script(show_picker_script(), true, nullptr);
  for (const auto& script : request.scripts) add_script(script.source, script.main_frame_only, nullptr);

  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_ipc_message), &entry);
  g_signal_connect(content, "script-message-received::korvantaFileInput", G_CALLBACK(on_file_input_message), &entry);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, "ipc", kShellWorld) ||
      !webkit_user_content_manager_register_script_message_handler_in_world(content, "korvantaFileInput",
                                                                            kShellWorld)) {
    g_object_unref(content);
    return make_error("cannot register the page's message channel");
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(request.app_identifier),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!view) return make_error("cannot create the web view");
  entry.view = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(entry.view);
  g_object_set(settings, "enable-developer-extras", FALSE, "enable-javascript", !s.javascript_disabled,
               "enable-media-stream", TRUE, "enable-tabs-to-links", TRUE,
               "javascript-can-open-windows-automatically", FALSE, nullptr);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &entry);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &entry);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &entry);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &entry);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &entry);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &entry);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), &entry);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), &entry);
  entry.recovery.connect();
  if (s.drag_drop_enabled) connect_file_drop(entry);
  return success();
}

void WindowEntry::evaluate(const std::string& script) {
  if (!view) return;  // handed over: no page shows
  // In the shell's world: the answers and events it hands the bridge cannot come from any page script.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kShellWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WindowEntry::emit_event(const char* event, const nlohmann::json& payload) {
  if (bridge) bridge->emit(event, payload);
}

}  // namespace korvanta::shell::gtk
