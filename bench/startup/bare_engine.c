/* The floor for any shell on this engine: a GTK window with one WebKitGTK web view, one user script
 * injected at document start and one script-message handler, and nothing else.
 *
 *     bare_engine URL CA_FILE
 *
 * It trusts CA_FILE the way Korvanta's test builds do: a page whose certificate that CA signed for the
 * page's host is allowed on the TLS error, then loaded again. The web view is 1280 x 800, as Korvanta's. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char *ca_file;

static void on_message(WebKitUserContentManager *content, WebKitJavascriptResult *result, gpointer data) {
  (void)content, (void)result, (void)data;
}

static gboolean on_tls_error(WebKitWebView *view, gchar *uri, GTlsCertificate *certificate,
                             GTlsCertificateFlags errors, gpointer data) {
  (void)errors, (void)data;
  GUri *parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, NULL);
  GTlsCertificate *ca = g_tls_certificate_new_from_file(ca_file, NULL);
  gboolean trusted = FALSE;
  if (parsed && ca && g_uri_get_host(parsed)) {
    GSocketConnectable *identity = g_network_address_new(g_uri_get_host(parsed), 0);
    trusted = g_tls_certificate_verify(certificate, identity, ca) == 0;
    g_object_unref(identity);
    if (trusted) {
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                        g_uri_get_host(parsed));
      webkit_web_view_load_uri(view, uri);
    }
  }
  if (ca) g_object_unref(ca);
  if (parsed) g_uri_unref(parsed);
  return trusted;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    g_printerr("usage: bare_engine URL CA_FILE\n");
    return 2;
  }
  ca_file = argv[2];

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *script = webkit_user_script_new(
      "window.bareEngine = {post: (m) => window.webkit.messageHandlers.ipc.postMessage(m)};",
      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");

  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
