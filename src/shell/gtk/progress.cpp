// The progress window: a small window over the main window, not modal, with a line of text and a bar
// that fills as the task goes or pulses while its amount is unknown. It has no button and cannot be
// closed by the person; the task closes it.

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {
namespace {

constexpr guint kPulseMilliseconds = 100;

}  // namespace

void GtkPlatform::show_progress(const ProgressSpec& progress) {
  if (!progress_.window) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    // A close request (from a window manager) is refused: the update cannot be cancelled.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    progress_.label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(progress_.label), 0);
    progress_.bar = gtk_progress_bar_new();
    gtk_widget_set_size_request(progress_.bar, 360, -1);
    gtk_box_pack_start(GTK_BOX(box), progress_.label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), progress_.bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    progress_.window = window;
    if (WindowEntry* main = find("main")) {
      gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(main->window));
      gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<GtkPlatform*>(data);
                       if (self->progress_.pulse) g_source_remove(self->progress_.pulse);
                       self->progress_ = {};
                     }),
                     this);
  }
  gtk_window_set_title(GTK_WINDOW(progress_.window), progress.title.c_str());
  gtk_label_set_text(GTK_LABEL(progress_.label), progress.text.c_str());
  if (progress.fraction) {
    if (progress_.pulse) {
      g_source_remove(progress_.pulse);
      progress_.pulse = 0;
    }
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_.bar), std::clamp(*progress.fraction, 0.0, 1.0));
  } else if (!progress_.pulse) {
    progress_.pulse = g_timeout_add(kPulseMilliseconds, +[](gpointer bar) -> gboolean {
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
      return G_SOURCE_CONTINUE;
    }, progress_.bar);
  }
  if (!gtk_widget_get_visible(progress_.window)) {
    place_free_standing(progress_.window);
    gtk_widget_show_all(progress_.window);
  }
}

void GtkPlatform::close_progress() {
  if (progress_.window) gtk_widget_destroy(progress_.window);  // "destroy" clears the rest
}

}  // namespace korvanta::shell::gtk
