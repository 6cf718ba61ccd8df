// Printing a window's page through the system print dialog, with the user's last choices kept.

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {

Result<void> GtkPlatform::print(const std::string& label) {
  WindowEntry* w = find(label);
  if (!w) return make_error("window not found");
  // The print dialog runs its own loop; start it after the caller has returned.
  std::uint64_t serial = w->serial;
  gate_->post([this, serial] {
    if (WindowEntry* e = find_serial(serial); e && e->view) run_print_dialog(*e);
  });
  return success();
}

void GtkPlatform::run_print_dialog(WindowEntry& entry) {
  if (!print_settings_) print_settings_ = gtk_print_settings_new();
  WebKitPrintOperation* op = webkit_print_operation_new(entry.view);
  webkit_print_operation_set_print_settings(op, print_settings_);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);
  webkit_print_operation_set_page_setup(op, setup);
  g_object_unref(setup);
  if (webkit_print_operation_run_dialog(op, GTK_WINDOW(entry.window)) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // Keep the user's choices for the next print.
    GtkPrintSettings* chosen = webkit_print_operation_get_print_settings(op);
    if (chosen && chosen != print_settings_) {
      g_object_unref(print_settings_);
      print_settings_ = GTK_PRINT_SETTINGS(g_object_ref(chosen));
    }
  }
  g_object_unref(op);
}

}  // namespace korvanta::shell::gtk
