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

// The unreachable page of a window, by the window's serial in the address's host. Only the shell loads
// these addresses (the scheme is display-isolated), and any but its own form is refused all the same.
void serve_unreachable_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* platform = static_cast<GtkPlatform*>(data);
  const gchar* address = webkit_uri_scheme_request_get_uri(request);
  const auto serial = unreachable_page_window(address ? address : "");
  WindowEntry* entry = serial ? platform->find_serial(*serial) : nullptr;
  if (!entry || entry->recovery.html().empty()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string& html = entry->recovery.html();
  GBytes* bytes = g_bytes_new(html.data(), html.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(html.size()), "text/html");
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
                       if (w->recovery.waiting()) w->recovery.retry();
                   }),
                   this);
}

gboolean PageRecovery::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                      gpointer data) {
  auto& self = static_cast<WindowEntry*>(data)->recovery;
  self.load_failed_ = true;
  const FailedLoadAnswer answer = answer_failed_load(error, is_unreachable_page(failing_uri));
  switch (answer.kind) {
    case FailedLoadAnswer::Kind::Engine:
      return FALSE;
    case FailedLoadAnswer::Kind::Nothing:
      // While the window waits for its page, a cancelled load must not end the waiting.
      self.keep_retrying();
      return TRUE;
    case FailedLoadAnswer::Kind::Unreachable:
      break;
  }
  if (!self.window_.request.unreachable_page) return FALSE;
  self.show_unreachable(failing_uri ? failing_uri : self.window_.request.start_url, answer.reason);
  return TRUE;
}

void PageRecovery::connect() { g_signal_connect(window_.view, "load-failed", G_CALLBACK(on_load_failed), &window_); }

void PageRecovery::reset() {
  cancel_retry();
  failed_address_.clear();
  html_.clear();
  delay_seconds_ = 0;
  load_failed_ = false;
}

void PageRecovery::cancel_retry() {
  if (retry_source_) g_source_remove(retry_source_);
  retry_source_ = 0;
}

void PageRecovery::show_unreachable(const std::string& address, UnreachableReason reason) {
  load_failed_ = true;  // the failed load's "finished" is still to come
  failed_address_ = address;
  html_ = window_.request.unreachable_page(address, reason);
  delay_seconds_ = delay_seconds_ == 0 ? kFirstDelaySeconds : std::min(delay_seconds_ * 2, kLongestDelaySeconds);
  schedule_retry();
  webkit_web_view_load_uri(window_.view, unreachable_page_address(window_.serial).c_str());
}

void PageRecovery::show_unreachable_soon(const std::string& address, UnreachableReason reason) {
  load_failed_ = true;  // the failed load's "finished" comes first
  GtkPlatform* platform = window_.platform;
  platform->post_at(
      [platform, serial = window_.serial, address, reason] {
        if (WindowEntry* w = platform->find_serial(serial)) w->recovery.show_unreachable(address, reason);
      },
      G_PRIORITY_DEFAULT);
}

void PageRecovery::keep_retrying() {
  if (waiting() && retry_source_ == 0) schedule_retry();
}

void PageRecovery::schedule_retry() {
  cancel_retry();
  // The timer finds its window again by serial when it fires: the window may be gone by then.
  auto* job = new std::pair<GtkPlatform*, std::uint64_t>(window_.platform, window_.serial);
  retry_source_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, std::max(delay_seconds_, kFirstDelaySeconds),
      +[](gpointer data) -> gboolean {
        const auto& [platform, window_serial] = *static_cast<std::pair<GtkPlatform*, std::uint64_t>*>(data);
        if (WindowEntry* w = platform->find_serial(window_serial)) {
          w->recovery.retry_source_ = 0;
          w->recovery.retry();
        }
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::pair<GtkPlatform*, std::uint64_t>*>(data); });
}

void PageRecovery::retry() {
  cancel_retry();
  if (failed_address_.empty() || !window_.view) return;
  webkit_web_view_load_uri(window_.view, failed_address_.c_str());
}

void PageRecovery::load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) load_failed_ = false;
  if (event != WEBKIT_LOAD_FINISHED || load_failed_) return;
  const char* uri = webkit_web_view_get_uri(window_.view);
  if (uri == nullptr || *uri == '\0' || is_unreachable_page(uri)) return;
  // A page loaded: the back-off starts over, and nothing waits any more.
  failed_address_.clear();
  delay_seconds_ = 0;
  cancel_retry();
}

}  // namespace korvanta::shell::gtk
