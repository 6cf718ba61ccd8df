// A page's request for the camera or the microphone, put to the user with the prompt the window was
// given. Every other permission keeps the engine's default, which denies it.

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {
namespace {

// "scheme://host" of the page's address; none when the page has no address that parses.
std::optional<std::string> page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed);
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://" + (host ? host : "");
  g_uri_unref(parsed);
  return origin;
}

}  // namespace

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default: deny
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->media_permission_prompt) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  MediaPermissionRequest asked;
  asked.origin = page_origin(view);
  asked.video = webkit_user_media_permission_is_for_video_device(media);
  asked.audio = webkit_user_media_permission_is_for_audio_device(media);
  GtkWidget* dialog = make_alert(GTK_WINDOW(entry->window), entry->media_permission_prompt(asked));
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
