// The application's menu bar, one copy at the top of every window, and its activations.

#include "shell/gtk/gtk_platform.h"
#include "shell/thread_check.h"

namespace korvanta::shell::gtk {

// Keeps one menu description and builds a separate GTK bar from it for each window, since a widget
// can have only one parent. Setting a menu rebuilds the bar of every open window. A click travels
// from the item's signal, with the id stored on that item, through the loop gate to the single
// handler.
void GtkPlatform::on_menu_activation(std::function<void(const std::string& id)> handler) {
  menu_handler_ = std::move(handler);
}

Result<void> GtkPlatform::set_main_menu(const MenuBar& menu) {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  // Stored before the loop because install_menubar reads menu_, not the argument.
  menu_ = menu;
  for (auto& w : windows_) install_menubar(*w);
  return success();
}

void GtkPlatform::menu_activated(const std::string& id) {
  // Posted rather than called, so a handler that sets a new menu does not destroy the item while
  // its signal is still running. The handler is looked up when the work runs; with none set, the
  // click is dropped.
  gate_->post([this, id] {
    if (menu_handler_) menu_handler_(id);
  });
}

void GtkPlatform::install_menubar(WindowEntry& entry) {
  if (entry.menubar) {
    gtk_widget_destroy(entry.menubar);
    // Cleared at once, as the return below would otherwise leave a dangling pointer.
    entry.menubar = nullptr;
  }
  if (!menu_) return;
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu_->submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    gtk_widget_set_sensitive(top, sub.enabled);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : sub.items) {
      // Plain labels: no mnemonics and no accelerators.
      GtkWidget* mi = gtk_menu_item_new_with_label(item.title.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      // The item owns this copy of the id and frees it with itself, so it does not depend on
      // menu_, which a later menu overwrites.
      g_object_set_data_full(G_OBJECT(mi), "korvanta-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "korvanta-menu-id"));
                         static_cast<GtkPlatform*>(data)->menu_activated(id ? id : "");
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(entry.box), bar, FALSE, FALSE, 0);
  // Packing appends after the children already in the box; position 0 puts a rebuilt bar back on
  // top.
  gtk_box_reorder_child(GTK_BOX(entry.box), bar, 0);
  gtk_widget_show_all(bar);
  entry.menubar = bar;
}

}  // namespace korvanta::shell::gtk
