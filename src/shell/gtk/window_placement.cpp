// Where a window is: its place reported when it changes (once per turn of the main loop, however many
// configure and state events came), putting it in a given place, and the screens windows may be put on.

#include "shell/gtk/gtk_platform.h"
#include "shell/thread_check.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace korvanta::shell::gtk {
namespace {

// Whether the window system tells a program where its windows are. Wayland does not, and ignores where
// a program asks to put them: there a window's position is neither reported nor restored.
bool positions_known(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(window));
#else
  (void)window;
  return false;
#endif
}

}  // namespace

gboolean WindowPlace::on_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowEntry*>(data)->place.schedule_report();
  return FALSE;
}

std::optional<WindowPlacement> WindowPlace::current() const {
  const WindowEntry& entry = window_;
  // A hidden, closing or minimised window has no place a person chose: hiding it for a hand-over, or the
  // window manager dropping its maximised state as it goes, must not count as a change.
  if (entry.suspended || !entry.window || !gtk_widget_get_mapped(entry.window)) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
  if (!gdk_window) return std::nullopt;
  const GdkWindowState state = gdk_window_get_state(gdk_window);
  if (state & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) return std::nullopt;

  WindowPlacement now;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(entry.window), &width, &height);
  now.width = width;
  now.height = height - entry.menu_height;  // the same content size the window was created with
  if (positions_known(entry.window)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(entry.window), &x, &y);
    now.position = WindowPosition{x, y};
  }
  now.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  now.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  return now;
}

void WindowPlace::watch() {
  if (!window_.request.on_placement_changed) return;
  g_signal_connect(window_.window, "configure-event", G_CALLBACK(on_event), &window_);
  g_signal_connect(window_.window, "window-state-event", G_CALLBACK(on_event), &window_);
}

void WindowPlace::schedule_report() {
  if (report_pending_) return;
  report_pending_ = true;
  // After the events of this turn: a maximise may bring a configure and a state event together.
  GtkPlatform* platform = window_.platform;
  platform->post_at(
      [platform, serial = window_.serial] {
        if (WindowEntry* e = platform->find_serial(serial)) e->place.report_pending();
      },
      G_PRIORITY_DEFAULT_IDLE);
}

void WindowPlace::report_pending() {
  if (!report_pending_) return;
  report_pending_ = false;
  const auto now = current();
  if (!now || now == last_) return;
  last_ = now;
  window_.request.on_placement_changed(*now);
}

void WindowPlace::put(const WindowPlacement& place) {
  GtkWindow* window = GTK_WINDOW(window_.window);
  // The normal geometry first, so that leaving either state goes back to it. GTK forgets a hidden
  // window's position; a move sets where it maps again.
  if (!place.fullscreen) gtk_window_unfullscreen(window);
  if (!place.maximized) gtk_window_unmaximize(window);
  gtk_window_resize(window, place.width, place.height + window_.menu_height);
  if (place.position) gtk_window_move(window, place.position->x, place.position->y);
  if (place.maximized) gtk_window_maximize(window);
  if (place.fullscreen) gtk_window_fullscreen(window);
}

Result<void> GtkPlatform::place_window(const std::string& label, const WindowPlacement& place) {
  WindowEntry* entry = find(label);
  if (!entry) return make_error("window not found");
  entry->place.put(place);
  return success();
}

std::vector<ScreenRect> GtkPlatform::screens() const {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  std::vector<ScreenRect> found;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return found;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    found.push_back({r.x, r.y, r.width, r.height});
  }
  return found;
}

}  // namespace korvanta::shell::gtk
