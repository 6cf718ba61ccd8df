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

gboolean on_placement_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->platform->schedule_placement_report(*entry);
  return FALSE;
}

}  // namespace

std::optional<WindowPlacement> GtkPlatform::current_placement(const WindowEntry& entry) {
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

void GtkPlatform::watch_placement(WindowEntry& entry) {
  if (!entry.request.on_placement_changed) return;
  g_signal_connect(entry.window, "configure-event", G_CALLBACK(on_placement_event), &entry);
  g_signal_connect(entry.window, "window-state-event", G_CALLBACK(on_placement_event), &entry);
}

void GtkPlatform::schedule_placement_report(WindowEntry& entry) {
  if (entry.placement_report_pending) return;
  entry.placement_report_pending = true;
  // After the events of this turn: a maximise may bring a configure and a state event together.
  post_at(
      [this, serial = entry.serial] {
        if (WindowEntry* e = find_serial(serial)) report_pending_placement(*e);
      },
      G_PRIORITY_DEFAULT_IDLE);
}

void GtkPlatform::report_pending_placement(WindowEntry& entry) {
  if (!entry.placement_report_pending) return;
  entry.placement_report_pending = false;
  const auto now = current_placement(entry);
  if (!now || now == entry.last_placement) return;
  entry.last_placement = now;
  entry.request.on_placement_changed(*now);
}

Result<void> GtkPlatform::place_window(const std::string& label, const WindowPlacement& place) {
  WindowEntry* entry = find(label);
  if (!entry) return make_error("window not found");
  GtkWindow* window = GTK_WINDOW(entry->window);
  // The normal geometry first, so that leaving either state goes back to it. GTK forgets a hidden
  // window's position; a move sets where it maps again.
  if (!place.fullscreen) gtk_window_unfullscreen(window);
  if (!place.maximized) gtk_window_unmaximize(window);
  gtk_window_resize(window, place.width, place.height + entry->menu_height);
  if (place.position) gtk_window_move(window, place.position->x, place.position->y);
  if (place.maximized) gtk_window_maximize(window);
  if (place.fullscreen) gtk_window_fullscreen(window);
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
