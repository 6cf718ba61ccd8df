// The proxies for an address, as the web view finds them: WebKit's network process uses GIO's default
// proxy resolver, and so does this. That resolver is the desktop's: under GNOME the settings of
// org.gnome.system.proxy (a PAC file through the glib-pacrunner service), elsewhere libproxy, which reads
// the proxy environment variables. Both processes start from the same environment, so they pick the same
// resolver and give the same answer.

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {

Result<std::vector<std::string>> GtkPlatform::proxies_for(const std::string& url) {
  // A PAC script may be fetched and run here: the main thread must never wait for that.
  if (is_main_thread()) return make_error("the proxy lookup is not done on the main thread");
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (proxies == nullptr) {
    std::string message = error != nullptr ? error->message : "the system gave no proxy";
    g_clear_error(&error);
    return make_error(message);
  }
  std::vector<std::string> out;
  for (gchar** p = proxies; *p != nullptr; ++p) out.emplace_back(*p);
  g_strfreev(proxies);
  return out;
}

}  // namespace korvanta::shell::gtk
