// A page's request for the camera or the microphone, put to the user. Every other permission keeps the
// engine's default, which denies it.

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default: deny
  auto* entry = static_cast<WindowEntry*>(data);
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  bool video = webkit_user_media_permission_is_for_video_device(media);
  bool audio = webkit_user_media_permission_is_for_audio_device(media);
  const char* what = video && audio ? "摄像头和麦克风" : video ? "摄像头" : "麦克风";
  const char* uri = webkit_web_view_get_uri(view);
  gchar* origin = nullptr;
  if (uri) {
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
      origin = g_strdup_printf("%s://%s", g_uri_get_scheme(parsed), g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
      g_uri_unref(parsed);
    }
  }
  gchar* title = g_strdup_printf("允许使用%s？", what);
  gchar* message = g_strdup_printf("%s 请求使用%s。", origin ? origin : "此页面", what);
  AlertSpec prompt{title, message, AlertLevel::Info, {std::string("允许"), std::string("拒绝")}};
  g_free(title);
  g_free(message);
  g_free(origin);
  GtkWidget* dialog = make_alert(GTK_WINDOW(entry->window), prompt);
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
