// When the page cannot be reached: instead of the engine's own error page (English, on white, for good)
// the window shows the unreachable page it was given, and loads the address again by itself, at once when
// the system says the network is back (GNetworkMonitor here; NWPathMonitor on macOS), otherwise after a
// back-off of a few seconds that doubles up to a minute. A TLS failure is only ever retried as the same
// verified connection. Frames are left to the page: only the main frame's loads count.

#include <cstring>

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {
namespace {

constexpr const char* kScheme = kUnreachableScheme;
constexpr guint kFirstDelaySeconds = 3;
constexpr guint kLongestDelaySeconds = 60;

bool is_unreachable_page(const char* uri) {
  return uri && g_str_has_prefix(uri, kScheme) && uri[std::strlen(kScheme)] == ':';
}

UnreachableReason reason_of(const GError* error) {
  if (error == nullptr) return UnreachableReason::Other;
  if (error->domain == G_RESOLVER_ERROR) return UnreachableReason::NameNotResolved;
  if (error->domain == G_TLS_ERROR) return UnreachableReason::Tls;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return UnreachableReason::ConnectionRefused;
      case G_IO_ERROR_TIMED_OUT: return UnreachableReason::TimedOut;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE: return UnreachableReason::NoNetwork;
      case G_IO_ERROR_CONNECTION_CLOSED:  // the same value as G_IO_ERROR_BROKEN_PIPE
      case G_IO_ERROR_NOT_CONNECTED: return UnreachableReason::ConnectionReset;
      default: break;
    }
  }
  return UnreachableReason::Other;
}

bool is_cancellation(const GError* error) {
  return error != nullptr && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->recovery.load_failed = true;
  const FailedLoadAnswer answer = answer_failed_load(error, is_unreachable_page(failing_uri));
  switch (answer.kind) {
    case FailedLoadAnswer::Kind::Engine:
      return FALSE;
    case FailedLoadAnswer::Kind::Nothing:
      // While the window waits for its page, a cancelled load must not end the waiting.
      entry->platform->keep_retrying(*entry);
      return TRUE;
    case FailedLoadAnswer::Kind::Unreachable:
      break;
  }
  if (!entry->request.unreachable_page) return FALSE;
  entry->platform->show_unreachable(*entry, failing_uri ? failing_uri : entry->request.start_url, answer.reason);
  return TRUE;
}

// The unreachable page of a window, by the window's serial in the address's host. Only the shell loads
// these addresses (the scheme is display-isolated), and any but its own form is refused all the same.
void serve_unreachable_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* platform = static_cast<GtkPlatform*>(data);
  const gchar* address = webkit_uri_scheme_request_get_uri(request);
  const auto serial = unreachable_page_window(address ? address : "");
  WindowEntry* entry = serial ? platform->find_serial(*serial) : nullptr;
  if (!entry || entry->recovery.html.empty()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(entry->recovery.html.data(), entry->recovery.html.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(entry->recovery.html.size()), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

FailedLoadAnswer answer_failed_load(const GError* error, bool own_page) {
  // The engine's own answer to a failed load is a page of its error text, in English on white, for good.
  // Our own page never gets it, nor does a cancelled load: a newer load has replaced it (the retry that
  // cancels the page of our own still loading, or the engine that cancels the page we started from inside
  // its report of a TLS failure); showing the text would cancel that newer load in turn.
  if (own_page || is_cancellation(error)) return {FailedLoadAnswer::Kind::Nothing};
  // A download, or a plug-in that takes the load over: the engine shows nothing for these.
  if (error != nullptr && (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR))
    return {FailedLoadAnswer::Kind::Engine};
  return {FailedLoadAnswer::Kind::Unreachable, reason_of(error)};
}

void GtkPlatform::register_unreachable_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve_unreachable_page, this, nullptr);
  // No web page may load it, in its own frame or in one of its frames: only pages of the same scheme (the
  // shell's own, which load none) could. The shell's own loads of it come from outside any page.
  webkit_security_manager_register_uri_scheme_as_display_isolated(webkit_web_context_get_security_manager(context),
                                                                  kScheme);
  // The system says when the network comes back: every window that waits for its page tries at once.
  // A hand-over makes a new context; the platform still listens only once.
  if (network_changed_handler_) return;
  network_changed_handler_ = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                   G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer data) {
                     if (!available) return;
                     auto* self = static_cast<GtkPlatform*>(data);
                     for (auto& w : self->windows_)
                       if (!w->recovery.failed_address.empty()) self->retry_page(*w);
                   }),
                   this);
}

void GtkPlatform::connect_page_recovery(WindowEntry& entry) {
  g_signal_connect(entry.view, "load-failed", G_CALLBACK(on_load_failed), &entry);
}

void GtkPlatform::show_unreachable(WindowEntry& entry, const std::string& address, UnreachableReason reason) {
  auto& recovery = entry.recovery;
  recovery.load_failed = true;  // the failed load's "finished" is still to come
  recovery.failed_address = address;
  recovery.html = entry.request.unreachable_page(address, reason);
  recovery.delay_seconds = recovery.delay_seconds == 0 ? kFirstDelaySeconds
                                                       : std::min(recovery.delay_seconds * 2, kLongestDelaySeconds);
  schedule_retry(entry);
  webkit_web_view_load_uri(entry.view, unreachable_page_address(entry.serial).c_str());
}

void GtkPlatform::show_unreachable_soon(WindowEntry& entry, const std::string& address, UnreachableReason reason) {
  entry.recovery.load_failed = true;  // the failed load's "finished" comes first
  const std::uint64_t serial = entry.serial;
  post_at(
      [this, serial, address, reason] {
        if (WindowEntry* w = find_serial(serial)) show_unreachable(*w, address, reason);
      },
      G_PRIORITY_DEFAULT);
}

void GtkPlatform::keep_retrying(WindowEntry& entry) {
  if (!entry.recovery.failed_address.empty() && entry.recovery.retry_source == 0) schedule_retry(entry);
}

void GtkPlatform::schedule_retry(WindowEntry& entry) {
  auto& recovery = entry.recovery;
  recovery.cancel_retry();
  // The timer finds its window again by serial when it fires: the window may be gone by then.
  auto* job = new std::pair<GtkPlatform*, std::uint64_t>(this, entry.serial);
  recovery.retry_source = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, std::max(recovery.delay_seconds, kFirstDelaySeconds),
      +[](gpointer data) -> gboolean {
        const auto& [self, window_serial] = *static_cast<std::pair<GtkPlatform*, std::uint64_t>*>(data);
        if (WindowEntry* w = self->find_serial(window_serial)) {
          w->recovery.retry_source = 0;
          self->retry_page(*w);
        }
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::pair<GtkPlatform*, std::uint64_t>*>(data); });
}

void GtkPlatform::retry_page(WindowEntry& entry) {
  auto& recovery = entry.recovery;
  recovery.cancel_retry();
  if (recovery.failed_address.empty() || !entry.view) return;
  webkit_web_view_load_uri(entry.view, recovery.failed_address.c_str());
}

void GtkPlatform::page_load_changed(WindowEntry& entry, WebKitLoadEvent event) {
  auto& recovery = entry.recovery;
  if (event == WEBKIT_LOAD_STARTED) recovery.load_failed = false;
  if (event != WEBKIT_LOAD_FINISHED || recovery.load_failed) return;
  const char* uri = webkit_web_view_get_uri(entry.view);
  if (uri == nullptr || *uri == '\0' || is_unreachable_page(uri)) return;
  // A page loaded: the back-off starts over, and nothing waits any more.
  recovery.failed_address.clear();
  recovery.delay_seconds = 0;
  recovery.cancel_retry();
}

}  // namespace korvanta::shell::gtk
