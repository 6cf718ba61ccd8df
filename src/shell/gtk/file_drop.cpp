// Files dragged onto a window: reported as the shell's own events, never to the page's drop handlers, and
// only to listeners the shell accepted for the page that shows (none in the product: PageBridge::emit).

#include "shell/gtk/gtk_platform.h"
#include "shell/page_scripts.h"

namespace korvanta::shell::gtk {
namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

nlohmann::json drag_position(WindowEntry& entry, double x, double y) {
  int wx = static_cast<int>(x), wy = static_cast<int>(y);
  gtk_widget_translate_coordinates(GTK_WIDGET(entry.view), entry.window, wx, wy, &wx, &wy);
  return {{"x", wx}, {"y", wy}};
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!carries_files(context)) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  auto& drag = entry->drag;
  drag.x = x;
  drag.y = y;
  if (!drag.active) {
    drag = DragState{};
    drag.active = true;
    drag.x = x;
    drag.y = y;
    drag.pending = DragState::Pending::Enter;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (drag.entered) {
    entry->emit_event(kDragOverEvent, {{"position", drag_position(*entry, x, y)}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->drag.active) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before a drop; only a leave that no drop follows is reported. At idle
  // priority the drop, if any, is handled first. The window may be destroyed by then, so the check finds
  // it again by its serial.
  GtkPlatform* platform = entry->platform;
  std::uint64_t serial = entry->serial;
  platform->post_at(
      [platform, serial] {
        WindowEntry* e = platform->find_serial(serial);
        if (e && e->drag.active && !e->drag.dropped) {
          if (e->drag.entered) e->emit_event(kDragLeaveEvent, nlohmann::json::object());
          e->drag = DragState{};
        }
      },
      G_PRIORITY_DEFAULT_IDLE);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!carries_files(context)) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  entry->drag.active = true;
  entry->drag.dropped = true;
  entry->drag.x = x;
  entry->drag.y = y;
  entry->drag.pending = DragState::Pending::Drop;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  auto& drag = entry->drag;
  if (drag.pending == DragState::Pending::None) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  nlohmann::json paths = nlohmann::json::array();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(std::string(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  nlohmann::json payload = {{"paths", paths}, {"position", drag_position(*entry, drag.x, drag.y)}};
  if (drag.pending == DragState::Pending::Enter) {
    drag.pending = DragState::Pending::None;
    drag.entered = true;
    entry->emit_event(kDragEnterEvent, payload);
  } else {
    entry->emit_event(kDragDropEvent, payload);
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag = DragState{};
  }
}

}  // namespace

void connect_file_drop(WindowEntry& entry) {
  g_signal_connect(entry.view, "drag-motion", G_CALLBACK(on_drag_motion), &entry);
  g_signal_connect(entry.view, "drag-leave", G_CALLBACK(on_drag_leave), &entry);
  g_signal_connect(entry.view, "drag-drop", G_CALLBACK(on_drag_drop), &entry);
  g_signal_connect(entry.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &entry);
}

}  // namespace korvanta::shell::gtk
