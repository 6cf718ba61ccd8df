// Alerts and open/save panels: attached to a window as a sheet, free-standing and modal, or shown for a
// thread other than the main one.

#include <future>

#include "shell/gtk/gtk_platform.h"
#include "shell/thread_check.h"

namespace korvanta::shell::gtk {
namespace {

// The label GTK itself puts on its standard OK buttons, in the user's language.
const char* gtk_label(const char* msgid) { return g_dgettext("gtk30", msgid); }

GtkMessageType message_type(AlertLevel level) {
  switch (level) {
    case AlertLevel::Warning: return GTK_MESSAGE_WARNING;
    case AlertLevel::Critical: return GTK_MESSAGE_ERROR;
    case AlertLevel::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

// A message dialog whose window title and primary text are both the alert's title, so that
// accessibility tools and window searches find it by that title. Response ids are the button indexes.
GtkWidget* make_alert(GtkWindow* parent, const AlertSpec& alert) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                             message_type(alert.level), GTK_BUTTONS_NONE, "%s",
                                             alert.title.c_str());
  if (!alert.message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  auto buttons = alert.buttons;
  if (buttons.empty()) buttons.push_back(std::nullopt);
  // GTK places the default (first) button last, at the right, as its own dialogs do. A given label is
  // shown as it is: an underscore in it is a character, not a mnemonic mark. Only the toolkit's own
  // default label keeps its mnemonic.
  for (int i = static_cast<int>(buttons.size()) - 1; i >= 0; --i) {
    const auto& label = buttons[static_cast<std::size_t>(i)];
    if (!label) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), gtk_label("_OK"), i);
      continue;
    }
    GtkWidget* button = gtk_button_new_with_label(label->c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, i);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  return dialog;
}

namespace {

int alert_answer(int response) { return response >= 0 ? response : kNoButton; }

}  // namespace

// A free-standing window appears where a person looks: over the middle of the main window, or of the
// screen when there is none. Without a window manager it would otherwise open at the top-left corner.
void GtkPlatform::place_free_standing(GtkWidget* dialog) {
  WindowEntry* main = main_window();
  if (!main || !gtk_widget_get_visible(main->window)) {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    return;
  }
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(main->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(main->window), &width, &height);
  GtkRequisition size{};
  gtk_widget_get_preferred_size(dialog, nullptr, &size);
  gtk_window_move(GTK_WINDOW(dialog), x + (width - size.width) / 2, y + (height - size.height) / 2);
}

GtkWidget* make_file_panel(GtkWindow* parent, const FilePanelSpec& panel) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = gtk_label("_Open");
  switch (panel.mode) {
    case FilePanelMode::PickFile:
    case FilePanelMode::PickFiles: break;
    case FilePanelMode::PickFolder:
    case FilePanelMode::PickFolders:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = gtk_label("_Select");
      break;
    case FilePanelMode::SaveFile:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = gtk_label("_Save");
      break;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(panel.title ? panel.title->c_str() : nullptr, parent, action,
                                                  gtk_label("_Cancel"), GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(
      chooser, panel.mode == FilePanelMode::PickFiles || panel.mode == FilePanelMode::PickFolders);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (panel.mode == FilePanelMode::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  if (!panel.extensions.empty()) {
    // One filter holding every extension. It is set but not added, so GTK shows no filter menu (the
    // filter has no name to show either). Patterns are made case-insensitive by hand.
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& ext : panel.extensions) {
      std::string pattern = "*.";
      for (unsigned char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += static_cast<char>(g_ascii_tolower(c));
          pattern += static_cast<char>(g_ascii_toupper(c));
          pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
          pattern += '[';
          pattern += static_cast<char>(c);
          pattern += ']';
        } else {
          pattern += static_cast<char>(c);
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_set_filter(chooser, filter);
  }
  if (panel.start_directory) gtk_file_chooser_set_current_folder(chooser, panel.start_directory->c_str());
  if (panel.proposed_name) {
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(chooser, panel.proposed_name->c_str());
    } else {
      std::string dir = panel.start_directory.value_or(".");
      gchar* full = g_build_filename(dir.c_str(), panel.proposed_name->c_str(), nullptr);
      gtk_file_chooser_select_filename(chooser, full);
      g_free(full);
    }
  }
  if (panel.can_create_directories) gtk_file_chooser_set_create_folders(chooser, *panel.can_create_directories);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

FilePanelResult file_panel_result(GtkWidget* dialog, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* n = names; n; n = n->next) {
    paths.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return paths;
}

void GtkPlatform::show_sheet_alert(const std::string& label, const AlertSpec& alert, std::function<void(int)> done) {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  WindowEntry* w = find(label);
  GtkWidget* dialog = make_alert(w ? GTK_WINDOW(w->window) : nullptr, alert);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* cb = new std::function<void(int)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(int)>*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (*fn) {
          auto call = std::move(*fn);
          *fn = nullptr;
          call(alert_answer(response));
        }
      }),
      cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

int GtkPlatform::run_modal_alert(const AlertSpec& alert) {
  KORVANTA_CHECK_MAIN_THREAD(*this);
  GtkWidget* dialog = make_alert(nullptr, alert);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  place_free_standing(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return alert_answer(response);
}

int GtkPlatform::show_system_alert(const AlertSpec& alert) {
  if (is_main_thread()) return run_modal_alert(alert);  // must not block the loop on itself
  auto answer = std::make_shared<std::promise<int>>();
  auto result = answer->get_future();
  bool posted = gate_->post([this, alert, answer] {
    GtkWidget* dialog = make_alert(nullptr, alert);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    place_free_standing(dialog);
    auto* holder = new std::shared_ptr<std::promise<int>>(answer);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& p = *static_cast<std::shared_ptr<std::promise<int>>*>(data);
          gtk_widget_destroy(GTK_WIDGET(d));
          if (p) {
            p->set_value(alert_answer(response));
            p.reset();
          }
        }),
        holder, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<int>>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  if (!posted) return kNoButton;
  // The loop may end while the user has not answered; the process then ends under this thread.
  return result.get();
}

void GtkPlatform::show_sheet_file_panel(const std::string& label, const FilePanelSpec& panel,
                                        std::function<void(FilePanelResult)> done) {
  WindowEntry* w = find(label);
  GtkWidget* dialog = make_file_panel(w ? GTK_WINDOW(w->window) : nullptr, panel);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* cb = new std::function<void(FilePanelResult)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(FilePanelResult)>*>(data);
        FilePanelResult result = file_panel_result(GTK_WIDGET(d), response);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (*fn) {
          auto call = std::move(*fn);
          *fn = nullptr;
          call(std::move(result));
        }
      }),
      cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(FilePanelResult)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

FilePanelResult GtkPlatform::run_modal_file_panel(const FilePanelSpec& panel) {
  GtkWidget* dialog = make_file_panel(nullptr, panel);
  place_free_standing(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  FilePanelResult result = file_panel_result(dialog, response);
  gtk_widget_destroy(dialog);
  return result;
}

}  // namespace korvanta::shell::gtk
