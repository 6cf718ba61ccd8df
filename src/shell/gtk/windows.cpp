// Windows: creating one around its web view, the menu bar above it, sizes, place and icon, moving and
// maximizing, hiding for a hand-over, closing, and finding a window again by label or serial.

#include "shell/gtk/gtk_platform.h"
#include "shell/thread_check.h"

namespace korvanta::shell::gtk {

namespace {

// Sizes are the web view's; the menu bar comes on top of them.
void set_sizes(GtkWindow* window, const WindowSettings& s, int menu_height) {
  // For 800 by 600 and a menu bar 30 high, the window opens at 800 by 630, so the page still gets
  // its full 600.
  gtk_window_set_default_size(window, static_cast<int>(s.width), static_cast<int>(s.height) + menu_height);
  GdkGeometry geometry{};
  int hints = 0;
  if (s.min_width || s.min_height) {
    // One hint covers both directions, so a side with no minimum is given 0, which sets no limit
    // of its own.
    geometry.min_width = static_cast<int>(s.min_width.value_or(0));
    geometry.min_height = static_cast<int>(s.min_height.value_or(0)) + menu_height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_width || s.max_height) {
    // The maximum hint also covers both directions, and geometry starts zeroed. A side without a
    // maximum therefore gets G_MAXSHORT; left at 0 it would be read as a limit of nothing.
    geometry.max_width = s.max_width ? static_cast<int>(*s.max_width) : G_MAXSHORT;
    geometry.max_height = s.max_height ? static_cast<int>(*s.max_height) + menu_height : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  // A position needs both coordinates; with just one of them the placement chosen at creation
  // stands.
  if (s.x && s.y) gtk_window_move(window, static_cast<int>(*s.x), static_cast<int>(*s.y));
}

void set_icon(GtkWindow* window, const RgbaImage* icon) {
  // Four bytes a pixel, so a 16 by 16 icon needs at least 1024 bytes; a shorter buffer is refused
  // because the pixbuf would read past its end. The product is widened to size_t first so that
  // large dimensions do not wrap.
  if (!icon || !icon->pixels || !icon->width || !icon->height ||
      icon->size < std::size_t{icon->width} * icon->height * 4)
    return;
  // g_bytes_new copies the pixels, so the caller's buffer need not outlive this call. The pixbuf
  // keeps its own reference to the bytes and the window one to the pixbuf, which is why both local
  // references are dropped below.
  GBytes* bytes = g_bytes_new(icon->pixels, std::size_t{icon->width} * icon->height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                                int(icon->height), int(icon->width * 4));
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

// The window's keys and its closing.
void connect_window_signals(WindowEntry& entry) {
  // F10 belongs to the page: the menu bar has no key of its own, so the toolkit's habit of opening it on
  // F10 would take a key the page may use. The key goes straight to the web view instead.
  g_signal_connect(entry.window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     // The mask leaves out lock keys, so F10 with Caps Lock on still counts as
                     // plain F10, while Shift+F10 keeps the toolkit's handling.
                     const auto modifiers = key->state & gtk_accelerator_get_default_mod_mask();
                     if (key->keyval != GDK_KEY_F10 || modifiers != 0) return FALSE;
                     gtk_window_propagate_key_event(GTK_WINDOW(w), key);
                     // TRUE even when the page made no use of the key, since FALSE would let GTK
                     // go on to open the menu bar.
                     return TRUE;
                   }),
                   nullptr);

  // Close requests are never vetoed: report, then let GTK destroy the window.
  g_signal_connect(entry.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* e = static_cast<WindowEntry*>(data);
                     // Flushed now because a report waiting for the idle turn looks its window up
                     // by serial and would find none once the window is destroyed.
                     e->place.report_pending();
                     e->platform->deliver({LoopEventKind::CloseRequested, e->label, std::nullopt});
                     return FALSE;
                   }),
                   &entry);
  g_signal_connect(entry.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* e = static_cast<WindowEntry*>(data);
                     // This erases the entry that e points to, so nothing may touch e afterwards.
                     e->platform->window_destroyed(e);
                   }),
                   &entry);
}

}  // namespace

Result<void> GtkPlatform::create_window(WindowRequest request) {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  if (!created_) return make_error("the event loop does not exist");
  const std::string& label = request.settings.label;
  if (find(label)) return make_error("a window labelled " + label + " already exists");

  auto entry = std::make_unique<WindowEntry>();
  entry->platform = this;
  entry->serial = next_serial_++;
  // Copied before the request is moved from, because label refers into it.
  entry->label = label;
  entry->request = std::move(request);
  // Refers to the entry's own request. The entry lives on the heap, so this stays good when its
  // unique_ptr moves into windows_ below.
  const WindowSettings& s = entry->request.settings;
  // Made before the window, so a failure here returns with no toplevel window to take down and
  // nothing added to windows_.
  if (auto made = create_web_view(*entry); !made) return made.error();
  GtkWidget* view = GTK_WIDGET(entry->view);

  // The window: the menu bar above the web view.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
  gtk_window_set_position(GTK_WINDOW(window), s.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  entry->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), entry->box);
  gtk_box_pack_end(GTK_BOX(entry->box), view, TRUE, TRUE, 0);
  install_menubar(*entry);

  // Measured after the menu bar is installed and before the sizes are set, which add it.
  // WindowPlace subtracts the same height when it reports a size and adds it when it restores one.
  if (entry->menubar) gtk_widget_get_preferred_height(entry->menubar, nullptr, &entry->menu_height);
  set_sizes(GTK_WINDOW(window), s, entry->menu_height);
  set_icon(GTK_WINDOW(window), entry->request.icon);
  if (s.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (s.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  // The handlers keep the entry's address. It does not change when windows_ grows, because the
  // vector holds pointers and not the entries themselves.
  connect_window_signals(*entry);
  entry->place.watch();

  WindowEntry* raw = entry.get();
  windows_.push_back(std::move(entry));
  // Loading starts once the entry is in windows_, so lookups by label or serial already find it. A
  // window created invisible loads its page too.
  webkit_web_view_load_uri(raw->view, raw->request.start_url.c_str());
  if (s.visible) {
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    if (s.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return success();
}

std::vector<std::string> GtkPlatform::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->label);
  return labels;
}

Result<void> GtkPlatform::start_dragging(const std::string& label) {
  WindowEntry* w = find(label);
  if (!w) return make_error("window not found");
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return make_error("no pointer device");
  int x = 0, y = 0;
  // Root coordinates, as the move drag expects them; button 1 is the one taken to be held down.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  return success();
}

Result<void> GtkPlatform::toggle_maximize(const std::string& label) {
  WindowEntry* w = find(label);
  if (!w) return make_error("window not found");
  // Success means the request was made; the window manager applies it later, and the change then
  // arrives as a window-state event.
  if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
    gtk_window_unmaximize(GTK_WINDOW(w->window));
  else
    gtk_window_maximize(GTK_WINDOW(w->window));
  return success();
}

void GtkPlatform::suspend_windows() {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  for (auto& w : windows_) {
    // First, while the window is still mapped and not marked suspended: after either step
    // current() gives no place and a waiting change would be lost.
    w->place.report_pending();
    w->suspended = true;
    gtk_widget_hide(w->window);
    w->recovery.cancel_retry();
    if (!w->view) continue;
    w->bridge->page_replaced();
    gtk_widget_destroy(GTK_WIDGET(w->view));
    // The null view is what tells resume_windows to build a new one, and it makes a second suspend
    // skip this part. The window, its box and its menu bar are kept.
    w->view = nullptr;
  }
  // With the last web view gone, releasing the context ends its network process, which holds the store.
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
}

void GtkPlatform::resume_windows() {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  for (auto& w : windows_) {
    if (!w->view) {
      w->recovery.reset();
      // If no view can be made, this window stays hidden and suspended and the loop goes on with
      // the others.
      if (!create_web_view(*w)) continue;
      gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
      // The new view begins at the start address, not at the page that was showing before the
      // hand-over.
      webkit_web_view_load_uri(w->view, w->request.start_url.c_str());
    }
    gtk_widget_show_all(w->window);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    gtk_window_present(GTK_WINDOW(w->window));
    w->suspended = false;
  }
}

void GtkPlatform::window_destroyed(WindowEntry* entry) {
  // Copied because erasing the entry below frees its label, which the event still needs. By the
  // time Destroyed is delivered, find() no longer returns this window, so its label is free for a
  // new one.
  std::string label = entry->label;
  entry->recovery.cancel_retry();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == entry) {
      windows_.erase(it);
      break;
    }
  }
  if (running_ && !exiting_) deliver({LoopEventKind::Destroyed, label, std::nullopt});
}

WindowEntry* GtkPlatform::find(const std::string& label) {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  for (auto& w : windows_)
    if (w->label == label) return w.get();
  return nullptr;
}

WindowEntry* GtkPlatform::main_window() {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  if (WindowEntry* main = find("main")) return main;
  // Without a window labelled "main", the oldest one still open stands in; null when there are
  // none.
  return windows_.empty() ? nullptr : windows_.front().get();
}

// Serials count upwards and are not handed out again, unlike labels. If window 3 closes and
// another with its label opens as 4, work posted for 3 gets null here instead of reaching the
// newcomer.
WindowEntry* GtkPlatform::find_serial(std::uint64_t serial) {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  for (auto& w : windows_)
    if (w->serial == serial) return w.get();
  return nullptr;
}

}  // namespace korvanta::shell::gtk
