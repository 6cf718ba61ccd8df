// A page's request for the camera or the microphone, put to the user with the prompt the window was
// given. Every other permission keeps the engine's default, which denies it.
//
// The engine's request does not say which document asks, and the view's address changes to the next
// page's as soon as a main-frame load starts. The prompt therefore names the origin of the last load that
// committed, the page that shows, and a request that comes while a load is under way is refused unasked:
// it may come from the page that is leaving or from the one that arrives.

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {
namespace {

// The origin of an address: "scheme://host", and ":port" where it is not the scheme's own; none when the
// address does not parse or has no host.
std::optional<std::string> origin_of(const char* uri) {
  if (!uri) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed);
  std::optional<std::string> origin;
  if (host && *host) {
    const bool ipv6 = std::string_view(host).find(':') != std::string_view::npos;
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + (ipv6 ? "[" : "") + host + (ipv6 ? "]" : "");
    if (const int port = g_uri_get_port(parsed); port > 0) *origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

}  // namespace

void track_main_frame_load(WindowEntry& entry, WebKitLoadEvent event) {
  auto& load = entry.main_frame_load;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED: load.provisional = true; break;
    case WEBKIT_LOAD_COMMITTED:
      load.provisional = false;
      load.committed_origin = origin_of(webkit_web_view_get_uri(entry.view));
      break;
    case WEBKIT_LOAD_FINISHED: load.provisional = false; break;  // also after a load that failed before committing
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default: deny
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->request.media_permission_prompt) return FALSE;
  if (entry->main_frame_load.provisional) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  MediaPermissionRequest asked;
  asked.origin = entry->main_frame_load.committed_origin;
  asked.video = webkit_user_media_permission_is_for_video_device(media);
  asked.audio = webkit_user_media_permission_is_for_audio_device(media);
  GtkWidget* dialog = make_alert(GTK_WINDOW(entry->window), entry->request.media_permission_prompt(asked));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer req) {
                          auto* r = WEBKIT_PERMISSION_REQUEST(req);
                          if (response == 0)
                            webkit_permission_request_allow(r);
                          else
                            webkit_permission_request_deny(r);
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        g_object_ref(request), +[](gpointer req, GClosure*) { g_object_unref(req); },
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
  return TRUE;
}

}  // namespace korvanta::shell::gtk
