// The GTK 3 + WebKitGTK 4.1 backend of the platform seam. This folder is the only code that sees GTK or
// WebKit; everything here runs on the main thread (the one that called create_event_loop) except where a
// function's comment says otherwise.

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/page_scripts.h"
#include "shell/platform.h"

namespace korvanta::shell {
namespace {

// ---------------------------------------------------------------------------------------------------
// Small helpers

using Work = std::function<void()>;

// Idle callback behind LoopGate::post. It returns G_SOURCE_REMOVE, so a queued piece of work runs
// once. It must not free the Work itself: GLib calls delete_work when the source goes away,
// whether or not the work ever ran.
gboolean run_work_once(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<Work*>(data); }

// The label GTK itself puts on its standard OK buttons, in the user's language.
const char* gtk_label(const char* msgid) { return g_dgettext("gtk30", msgid); }

// Info leaves the switch and shares the last return with any value outside the enum, so an
// unexpected level shows as plain information.
GtkMessageType message_type(AlertLevel level) {
  switch (level) {
    case AlertLevel::Warning: return GTK_MESSAGE_WARNING;
    case AlertLevel::Critical: return GTK_MESSAGE_ERROR;
    case AlertLevel::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// A message dialog whose window title and primary text are both the alert's title, so that
// accessibility tools and window searches find it by that title. Response ids are the button indexes.
GtkWidget* make_alert(GtkWindow* parent, const AlertSpec& alert) {
  // Titles and messages go in as arguments to "%s", never as the format string, because a title
  // such as "50% done" would otherwise be read as printf directives. With a parent, the dialog is
  // destroyed along with it; GTK has nothing to tie it to when the parent is null.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                             message_type(alert.level), GTK_BUTTONS_NONE, "%s",
                                             alert.title.c_str());
  if (!alert.message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  auto buttons = alert.buttons;
  // An empty list becomes one unnamed button, which gets GTK's translated OK label and index 0, so
  // a dialog always has a button to press.
  if (buttons.empty()) buttons.push_back(std::nullopt);
  // GTK places the default (first) button last, at the right, as its own dialogs do.
  for (int i = static_cast<int>(buttons.size()) - 1; i >= 0; --i) {
    const auto& label = buttons[static_cast<std::size_t>(i)];
    // The response id is the index in the caller's list, not the order of adding. For {"Save",
    // "Discard"} the loop adds Discard with id 1 and then Save with id 0, and callers still get 0
    // for Save.
    gtk_dialog_add_button(GTK_DIALOG(dialog), label ? label->c_str() : gtk_label("_OK"), i);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  return dialog;
}

// GTK's built-in responses, such as closing the window or pressing Escape, are negative, while the
// button ids from make_alert start at 0. So 1 stays 1, and GTK_RESPONSE_DELETE_EVENT (-4) becomes
// kNoButton.
int alert_answer(int response) { return response >= 0 ? response : kNoButton; }

// Builds the chooser for both the sheet and the modal panel without showing it. The caller runs or
// shows it, reads the answer with file_panel_result and then destroys it, in that order.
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
  // The two plural modes differ from the single ones just here; the action and the button label
  // chosen above are the same for both.
  gtk_file_chooser_set_select_multiple(
      chooser, panel.mode == FilePanelMode::PickFiles || panel.mode == FilePanelMode::PickFolders);
  // file_panel_result reads plain file names, which GTK can give only for local files, so remote
  // locations are kept out of the choice.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (panel.mode == FilePanelMode::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  if (!panel.extensions.empty()) {
    // One filter holding every extension. It is set but not added, so GTK shows no filter menu (the
    // filter has no name to show either). Patterns are made case-insensitive by hand.
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& ext : panel.extensions) {
      // Each ASCII letter becomes a two-character set. The extension "txt" gives "*.[tT][xX][tT]",
      // which matches both notes.txt and NOTES.TXT, and "mp3" gives "*.[mM][pP]3". Extensions are
      // expected without a leading dot, since the dot is added here.
      std::string pattern = "*.";
      for (unsigned char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += static_cast<char>(g_ascii_tolower(c));
          pattern += static_cast<char>(g_ascii_toupper(c));
          pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
          // A wildcard character in an extension is put in a set of its own so that it stands for
          // itself: a star becomes "[*]" instead of matching anything.
          pattern += '[';
          pattern += static_cast<char>(c);
          pattern += ']';
        } else {
          // Digits, dots and the bytes of non-ASCII characters are copied as they are, so case is
          // folded for ASCII letters alone.
          pattern += static_cast<char>(c);
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_set_filter(chooser, filter);
  }
  if (panel.start_directory) gtk_file_chooser_set_current_folder(chooser, panel.start_directory->c_str());
  if (panel.proposed_name) {
    // GTK accepts a free-text name only in a save dialog. In the other modes the proposed name is
    // joined to the start directory and that path is selected: "/srv/data" and "a.csv" give
    // "/srv/data/a.csv". Without a start directory the path begins at ".".
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(chooser, panel.proposed_name->c_str());
    } else {
      std::string dir = panel.start_directory.value_or(".");
      gchar* full = g_build_filename(dir.c_str(), panel.proposed_name->c_str(), nullptr);
      gtk_file_chooser_select_filename(chooser, full);
      g_free(full);
    }
  }
  // An unset option leaves GTK's own default in place; false and true are both passed on, hence
  // the test of the optional before its value.
  if (panel.can_create_directories) gtk_file_chooser_set_create_folders(chooser, *panel.can_create_directories);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

// Must run while the dialog still exists, because the selection is read from the widget. Cancel,
// Escape and closing the window all differ from GTK_RESPONSE_ACCEPT and give nullopt, which lets
// callers tell "no answer" from a list of paths.
FilePanelResult file_panel_result(GtkWidget* dialog, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  std::vector<std::string> paths;
  // GTK hands over both the list and the strings in it. Each name is copied and freed in the loop,
  // and the list cells are freed afterwards.
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* n = names; n; n = n->next) {
    paths.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return paths;
}

// ---------------------------------------------------------------------------------------------------
// Posting to the loop. Shared with reply functions, which may outlive a window or be called from any
// thread, so it lives in its own reference-counted block.

struct LoopGate {
  // Held across both the test of accepting and the queuing. Once a thread has cleared accepting
  // under this mutex, no later post can slip a source into the loop.
  std::mutex mutex;
  // False until create_event_loop, and false again when the loop has ended or the platform is
  // destroyed.
  bool accepting = false;

  // Callable from any thread, since g_idle_add_full is thread-safe. True means the work was
  // queued, not that it has run; false means it was dropped. Work of equal priority runs in
  // posting order, and the default priority here ranks above ordinary idle work and GTK's redraws.
  bool post(Work work, gint priority = G_PRIORITY_DEFAULT) {
    std::lock_guard lock(mutex);
    if (!accepting) return false;
    g_idle_add_full(priority, run_work_once, new Work(std::move(work)), delete_work);
    return true;
  }
};

class GtkPlatform;

// What the shell keeps for files dragged over a window.
struct DragState {
  // Names the data request in flight. Paths arrive later in on_drag_data_received, which uses this
  // to tell whether they belong to the enter or the drop event, and treats None as a request made
  // by someone else.
  enum class Pending { None, Enter, Drop };
  // Set at the first motion that carries files; entered follows once the paths have arrived and
  // the enter event has gone to the page; dropped stops the delayed leave check from reporting a
  // leave. A drag ends by resetting the whole struct.
  bool active = false;
  bool entered = false;
  bool dropped = false;
  Pending pending = Pending::None;
  double x = 0, y = 0;
};

// One window and its web view. The signal handlers receive a raw pointer to this as their data, so
// its address must not change: windows_ holds it by unique_ptr, and growing or erasing from the
// vector moves just the pointers. It is freed in window_destroyed.
struct WindowEntry {
  GtkPlatform* platform = nullptr;
  std::uint64_t serial = 0;  // unique for the platform's life; replies find their window by it
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  std::string start_url;
  // Empty turns the extra check in on_tls_error off.
  std::string extra_trusted_ca_file;
  PageCallHandler on_page_call;
  // Also bumped when the web process dies, so that answers meant for the dead page are dropped
  // before the reload commits.
  std::uint64_t generation = 0;  // bumped on every committed load, so late answers skip a new page
  DragState drag;
};

// The expected order is create_event_loop, which opens the gate, then windows and menus, then
// run_event_loop, which blocks until request_exit. GTK signals come in through the free handler
// functions, which call back through WindowEntry::platform. Other threads get in through the gate,
// and their work then runs on the loop.
class GtkPlatform final : public Platform {
 public:
  GtkPlatform() : gate_(std::make_shared<LoopGate>()) {}
  // Closes the gate under its mutex, so a thread that still holds a reference to it gets false
  // from post instead of queuing work that would use a destroyed platform.
  ~GtkPlatform() override {
    std::lock_guard lock(gate_->mutex);
    gate_->accepting = false;
  }

  // --- Event loop ---

  Result<void> create_event_loop() override {
    if (created_) return make_error("the event loop already exists");
    // gtk_init_check reports a missing display by returning false, where gtk_init would end the
    // process; this lets the caller show or log the error.
    if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
    {
      std::lock_guard lock(main_mutex_);
      main_thread_ = std::this_thread::get_id();
    }
    created_ = true;
    {
      std::lock_guard lock(gate_->mutex);
      // The gate opens here and not in run_event_loop, so work posted during start-up is kept and
      // runs once the loop turns.
      gate_->accepting = true;
    }
    // Session end and termination requests (the stand-ins for will-terminate) take the exit path.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &GtkPlatform::on_unix_signal, this);
    return success();
  }

  void on_menu_activation(std::function<void(const std::string& id)> handler) override {
    menu_handler_ = std::move(handler);
  }

  // The menu is kept as well as applied: windows that exist now are rebuilt here, and windows
  // created later read menu_ in install_menubar.
  Result<void> set_main_menu(const MenuBar& menu) override {
    menu_ = menu;
    for (auto& w : windows_) install_menubar(*w);
    return success();
  }

  // Runs the loop on the calling thread, which becomes the main thread for is_main_thread. The
  // handler sees Ready first and Exit last. The return value is 0 whatever exit code was asked
  // for; that code reaches the handler in ExitRequested.
  int run_event_loop(std::function<void(const LoopEvent&)> on_event) override {
    on_event_ = std::move(on_event);
    {
      std::lock_guard lock(main_mutex_);
      main_thread_ = std::this_thread::get_id();
    }
    running_ = true;
    // Ready runs before anything that was posted earlier.
    gate_->post([this] { deliver({LoopEventKind::Ready, {}, std::nullopt}); }, G_PRIORITY_HIGH);
    gtk_main();
    {
      std::lock_guard lock(gate_->mutex);
      // Closed before Exit is delivered, so work posted by the Exit handler is refused with false
      // rather than queued in a loop that no longer turns.
      gate_->accepting = false;
    }
    running_ = false;
    deliver({LoopEventKind::Exit, {}, std::nullopt});
    on_event_ = nullptr;
    return 0;
  }

  bool post(std::function<void()> work) override { return gate_->post(std::move(work)); }

  // Goes through the gate so that request_exit, which touches the loop and calls the event
  // handler, runs on the main thread whichever thread asks.
  bool post_exit_request(std::optional<std::int32_t> code) override {
    return gate_->post([this, code] { request_exit(code); });
  }

  bool is_running() const override { return running_; }

  // False for every thread until create_event_loop has succeeded. The lock is needed because other
  // threads may ask while run_event_loop is storing the thread id again.
  bool is_main_thread() const override {
    std::lock_guard lock(main_mutex_);
    return created_ && main_thread_ == std::this_thread::get_id();
  }

  // --- Windows ---

  Result<void> create_window(WindowRequest request) override;

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& w : windows_) labels.push_back(w->label);
    return labels;
  }

  Result<void> start_dragging(const std::string& label) override {
    WindowEntry* w = find(label);
    if (!w) return make_error("window not found");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return make_error("no pointer device");
    int x = 0, y = 0;
    // These are root-window coordinates, the kind gtk_window_begin_move_drag expects. Button 1 is
    // assumed to be held, and the current-time constant stands in for an event timestamp because
    // there is no event here.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return success();
  }

  Result<void> toggle_maximize(const std::string& label) override {
    WindowEntry* w = find(label);
    if (!w) return make_error("window not found");
    if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
      gtk_window_unmaximize(GTK_WINDOW(w->window));
    else
      gtk_window_maximize(GTK_WINDOW(w->window));
    return success();
  }

  Result<void> print(const std::string& label) override {
    WindowEntry* w = find(label);
    if (!w) return make_error("window not found");
    // The print dialog runs its own loop; start it after the caller has returned.
    std::uint64_t serial = w->serial;
    // Captures the serial and not the pointer. The window may close before this runs, and a new
    // window may already carry the same label, but a serial is not reused, so a stale request
    // finds nothing and does nothing.
    gate_->post([this, serial] {
      if (WindowEntry* e = find_serial(serial)) run_print_dialog(*e);
    });
    return success();
  }

  // --- Dialogs ---

  void show_sheet_alert(const std::string& label, const AlertSpec& alert, std::function<void(int)> done) override {
    // An unknown label is not an error here: the dialog then opens without a parent. Either way
    // the call returns at once and the answer comes through done.
    WindowEntry* w = find(label);
    GtkWidget* dialog = make_alert(w ? GTK_WINDOW(w->window) : nullptr, alert);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // The callback lives on the heap because it must outlast this call. The signal closure owns
    // it, and the destroy notifier passed below deletes it when the handler is disconnected.
    auto* cb = new std::function<void(int)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(int)>*>(data);
          // The dialog is destroyed before the callback runs, so the callback can open another
          // dialog without this one still on screen. GObject keeps the running closure alive,
          // which is why fn can still be read on the next line.
          gtk_widget_destroy(GTK_WIDGET(d));
          if (*fn) {
            // Moved out and cleared first, so a second response to the same dialog finds an empty
            // function and the callback runs at most once.
            auto call = std::move(*fn);
            *fn = nullptr;
            call(alert_answer(response));
          }
        }),
        cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  // gtk_dialog_run turns a nested loop until there is an answer, so posted work and window events
  // go on being handled meanwhile; callers must expect state to have changed on return. With no
  // parent to stay in front of, the dialog is kept above other windows.
  int run_modal_alert(const AlertSpec& alert) override {
    GtkWidget* dialog = make_alert(nullptr, alert);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return alert_answer(response);
  }

  int show_system_alert(const AlertSpec& alert) override {
    if (is_main_thread()) return run_modal_alert(alert);  // must not block the loop on itself
    // Shared because the posted work is a std::function, which must be copyable, and a promise is
    // not. The waiting thread and the dialog's handler each hold a reference.
    auto answer = std::make_shared<std::promise<int>>();
    auto result = answer->get_future();
    bool posted = gate_->post([alert, answer] {
      GtkWidget* dialog = make_alert(nullptr, alert);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      // The dialog is shown and left to its signal handler instead of gtk_dialog_run, so the main
      // thread goes back to its loop while the other thread waits. This holder belongs to the
      // closure and is deleted with it.
      auto* holder = new std::shared_ptr<std::promise<int>>(answer);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto& p = *static_cast<std::shared_ptr<std::promise<int>>*>(data);
            gtk_widget_destroy(GTK_WIDGET(d));
            if (p) {
              // A promise can be set once and throws on a second try, so the pointer is reset
              // straight after, and the test above skips any later response.
              p->set_value(alert_answer(response));
              p.reset();
            }
          }),
          holder, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<int>>*>(data); },
          GConnectFlags(0));
      gtk_widget_show_all(dialog);
      gtk_window_present(GTK_WINDOW(dialog));
    });
    // The gate is closed, so no dialog will ever appear; waiting on the future would block this
    // thread for good.
    if (!posted) return kNoButton;
    // The loop may end while the user has not answered; the process then ends under this thread.
    return result.get();
  }

  void show_sheet_file_panel(const std::string& label, const FilePanelSpec& panel,
                             std::function<void(FilePanelResult)> done) override {
    WindowEntry* w = find(label);
    GtkWidget* dialog = make_file_panel(w ? GTK_WINDOW(w->window) : nullptr, panel);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* cb = new std::function<void(FilePanelResult)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(FilePanelResult)>*>(data);
          // Read before the destroy on the next line, since the chosen paths live in the chooser
          // widget.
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

  FilePanelResult run_modal_file_panel(const FilePanelSpec& panel) override {
    GtkWidget* dialog = make_file_panel(nullptr, panel);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    FilePanelResult result = file_panel_result(dialog, response);
    gtk_widget_destroy(dialog);
    return result;
  }

  // --- Processes ---

  void run_privileged(const std::vector<std::string>& argv, std::function<void(Result<void>)> done) override;

  // --- Used by the signal handlers below ---

  void deliver(const LoopEvent& event) {
    if (on_event_) on_event_(event);
  }

  // Main thread only. Requests before the loop runs, or after the first accepted one, are ignored,
  // so ExitRequested is delivered once even if a signal and a posted request arrive together.
  void request_exit(std::optional<std::int32_t> code) {
    if (!running_ || exiting_) return;
    deliver({LoopEventKind::ExitRequested, {}, code});
    // The shell never vetoes: the loop ends.
    exiting_ = true;
    gtk_main_quit();
  }

  // Called from the window's "destroy" signal. The label is copied first because erasing the entry
  // frees it, and entry must not be touched after that. The Destroyed event goes out last, so its
  // handler no longer finds the window in window_labels.
  void window_destroyed(WindowEntry* entry) {
    std::string label = entry->label;
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() == entry) {
        windows_.erase(it);
        break;
      }
    }
    // Once an exit has been accepted, or the loop has stopped, windows going away are part of the
    // shutdown and are not reported one by one.
    if (running_ && !exiting_) deliver({LoopEventKind::Destroyed, label, std::nullopt});
  }

  void page_message(WindowEntry& entry, const std::string& text);
  void emit_event(WindowEntry& entry, const char* event, const nlohmann::json& payload) {
    evaluate(entry, page_event_script(event, payload));
  }

  // Posted rather than called, so the handler runs in its own turn of the loop and not inside
  // GTK's "activate" emission. It can then replace the menu whose item was just clicked.
  void menu_activated(const std::string& id) {
    gate_->post([this, id] {
      if (menu_handler_) menu_handler_(id);
    });
  }

  // The pointer is good until the window is destroyed. Code that waits or posts should keep the
  // serial and call find_serial again later.
  WindowEntry* find(const std::string& label) {
    for (auto& w : windows_)
      if (w->label == label) return w.get();
    return nullptr;
  }

  WindowEntry* find_serial(std::uint64_t serial) {
    for (auto& w : windows_)
      if (w->serial == serial) return w.get();
    return nullptr;
  }

 private:
  // g_unix_signal_add calls this from the main loop, not in signal context, so it may deliver
  // events and take locks. G_SOURCE_CONTINUE keeps it installed; a repeated signal during shutdown
  // is then absorbed by request_exit.
  static gboolean on_unix_signal(gpointer data) {
    static_cast<GtkPlatform*>(data)->request_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
  }

  // Sends the script to the page's main world without waiting. No callback is passed, so a script
  // that fails in the page is not noticed here.
  static void evaluate(WindowEntry& entry, const std::string& script) {
    webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  WebKitWebContext* web_context(const std::string& identifier);
  void install_menubar(WindowEntry& entry);
  void run_print_dialog(WindowEntry& entry);

  // Shared so that reply functions can hold a weak reference and find out, after the platform is
  // gone, that there is nowhere to post.
  std::shared_ptr<LoopGate> gate_;
  mutable std::mutex main_mutex_;
  std::thread::id main_thread_;
  bool created_ = false;
  // Atomic because is_running may be read from another thread while the main thread changes it.
  std::atomic<bool> running_{false};
  bool exiting_ = false;
  std::function<void(const LoopEvent&)> on_event_;
  std::function<void(const std::string&)> menu_handler_;
  std::optional<MenuBar> menu_;
  std::vector<std::unique_ptr<WindowEntry>> windows_;
  // Serials start at 1 and just count up, so a closed window's serial does not come back even if
  // its label does.
  std::uint64_t next_serial_ = 1;
  // Created with the first window and shared by the later ones, so they use the same cookies,
  // storage and cache.
  WebKitWebContext* context_ = nullptr;
  GtkPrintSettings* print_settings_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Menu

void GtkPlatform::install_menubar(WindowEntry& entry) {
  // The bar is rebuilt from scratch on each change. The pointer is cleared at once because the
  // return below, taken when no menu is set, would otherwise leave it pointing at a destroyed
  // widget.
  if (entry.menubar) {
    gtk_widget_destroy(entry.menubar);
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
      // Each item owns a copy of its id, which g_free releases with the item. A pointer into menu_
      // would go stale as soon as set_main_menu assigned a new menu.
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
  // The bar is moved to the first slot so that it sits on top however late it is added; the web
  // view is packed from the other end of the box.
  gtk_box_reorder_child(GTK_BOX(entry.box), bar, 0);
  // Shows the bar and its children but not the window, so a window that starts hidden stays
  // hidden. create_window also needs this before it measures the bar, because GTK reports zero
  // height for a hidden widget.
  gtk_widget_show_all(bar);
  entry.menubar = bar;
}

// ---------------------------------------------------------------------------------------------------
// Web view

WebKitWebContext* GtkPlatform::web_context(const std::string& identifier) {
  // The identifier counts on the first call alone. Later windows get the existing context,
  // whatever identifier their request carries.
  if (context_) return context_;
  // The persistent default store, in the user's XDG folders named after the application. Cookies are
  // only kept on disk when the cookie manager is told where.
  std::string name = identifier;
  // An empty identifier falls back to the program name, then to a fixed name, so the folders below
  // are never the bare XDG roots shared by other applications.
  if (name.empty()) name = g_get_prgname() ? g_get_prgname() : "korvanta";
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  gchar* cookies = g_build_filename(data_dir, "cookies.sqlite", nullptr);
  // The folder is created before the cookie file is set up inside it. Mode 0700 keeps it private
  // to the user when it is created here; an existing folder keeps its mode.
  g_mkdir_with_parents(data_dir, 0700);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  g_free(data_dir);
  g_free(cache_dir);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  // No download handler: every download is cancelled before anything is written.
  g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                     // The download is cancelled as soon as it starts, a few lines down. This
                     // handler covers one that still gets as far as asking for a file name: it
                     // cancels again and returns TRUE, so WebKit does not pick a destination
                     // itself.
                     g_signal_connect(download, "decide-destination",
                                      G_CALLBACK(+[](WebKitDownload* d, gchar*) -> gboolean {
                                        webkit_download_cancel(d);
                                        return TRUE;
                                      }),
                                      nullptr);
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  return context_;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show is dropped, never turned into a download.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      webkit_policy_decision_ignore(decision);
    else
      webkit_policy_decision_use(decision);
    // TRUE tells WebKit that the decision has been made here, so its default handler does not
    // decide a second time.
    return TRUE;
  }
  // Every navigation, in the top frame and in frames, is allowed. A new-window action goes on to
  // "create", which opens nothing.
  webkit_policy_decision_use(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // The engine's own alert, confirm and prompt show nothing. Leaving a page is never held up.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  // TRUE marks the dialog as handled, which stops WebKit from showing its own window for it.
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Works on a copy of the list, because removing an item changes the menu's own list while the
  // loop is walking it. The items themselves are not copied, so there is only the list to free.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // FALSE lets WebKit show the menu with whatever items are left.
  return FALSE;
}

// Answers camera and microphone requests by asking the user. TRUE is returned before there is an
// answer, so the request is kept alive by a reference that the response closure owns and drops
// when it is destroyed.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default: deny
  auto* entry = static_cast<WindowEntry*>(data);
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  bool video = webkit_user_media_permission_is_for_video_device(media);
  bool audio = webkit_user_media_permission_is_for_audio_device(media);
  // Picks the wording for both devices, camera alone, or microphone alone; a request that is not
  // for video falls to the last one.
  const char* what = video && audio ? "摄像头和麦克风" : video ? "摄像头" : "麦克风";
  const char* uri = webkit_web_view_get_uri(view);
  gchar* origin = nullptr;
  if (uri) {
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
      // The prompt shows the scheme and host of the page in the view, without port, path or query.
      // If the address is missing or cannot be parsed, origin stays null and the message says
      // "this page" instead.
      origin = g_strdup_printf("%s://%s", g_uri_get_scheme(parsed), g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
      g_uri_unref(parsed);
    }
  }
  gchar* title = g_strdup_printf("允许使用%s？", what);
  gchar* message = g_strdup_printf("%s 请求使用%s。", origin ? origin : "此页面", what);
  // The order of the buttons matters: the response handler treats index 0 as permission, so the
  // allowing label must stay first.
  AlertSpec prompt{title, message, AlertLevel::Info, {std::string("允许"), std::string("拒绝")}};
  g_free(title);
  g_free(message);
  g_free(origin);
  GtkWidget* dialog = make_alert(GTK_WINDOW(entry->window), prompt);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer req) {
                          auto* r = WEBKIT_PERMISSION_REQUEST(req);
                          // Index 0 is the sole answer that grants access. The second button gives
                          // 1 and closing the dialog gives a negative id, and both end in a
                          // denial, so the request is answered either way.
                          if (response == 0)
                            webkit_permission_request_allow(r);
                          else
                            webkit_permission_request_deny(r);
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        g_object_ref(request), +[](gpointer req, GClosure*) { g_object_unref(req); },
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Counted at commit, the point where the new document replaces the old one. Until then the old
  // page is still showing and its pending replies should still reach it.
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<WindowEntry*>(data)->generation;
}

// Demo and test builds trust one more CA: a page whose certificate that CA signed (and that names the
// host) is allowed, then loaded again. Everything else keeps the engine's own error page.
gboolean on_tls_error(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                      gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->extra_trusted_ca_file.empty()) return FALSE;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return FALSE;
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  GTlsCertificate* ca = g_tls_certificate_new_from_file(entry->extra_trusted_ca_file.c_str(), nullptr);
  if (!ca) return FALSE;
  // The host name is what the certificate is checked against, so the port is left at 0; nothing
  // connects through this object.
  GSocketConnectable* identity = g_network_address_new(host.c_str(), 0);
  // The result is a set of flags, where 0 means no problem was found. A certificate from another
  // issuer, for another host or past its dates sets a flag, and the function then returns FALSE,
  // which leaves the engine's error page in place.
  const GTlsCertificateFlags problems = g_tls_certificate_verify(certificate, identity, ca);
  g_object_unref(identity);
  g_object_unref(ca);
  if (problems != 0) return FALSE;
  // The exception covers this certificate for this host and is stored in the context, which the
  // windows share. It must be added before the load below, or the same TLS error would come
  // straight back.
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // This reason means the process was ended by a call from the application itself, so it is not a
  // crash to recover from.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* entry = static_cast<WindowEntry*>(data);
  // Bumped now rather than left to the commit of the reload, because replies can arrive in between
  // and their callback ids belong to the page that died.
  ++entry->generation;
  // Reload the current page (with every page script); if nothing had loaded yet, start over.
  if (webkit_web_view_get_uri(view))
    webkit_web_view_reload(view);
  else
    webkit_web_view_load_uri(view, entry->start_url.c_str());
}

// --- Files dragged onto the window: the shell's own events, never the page's drop handlers ---

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Decides whether the drag handlers act at all. Comparing atoms is enough, since GDK interns each
// name once. Drags without a URI list, such as selected text, are left to WebKit.
bool carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// Converts from view to window coordinates, so the menu bar counts: with a bar 30 pixels high,
// (100, 50) in the view is reported as (100, 80). Fractions are cut off first.
nlohmann::json drag_position(WindowEntry& entry, double x, double y) {
  int wx = static_cast<int>(x), wy = static_cast<int>(y);
  gtk_widget_translate_coordinates(GTK_WIDGET(entry.view), entry.window, wx, wy, &wx, &wy);
  return {{"x", wx}, {"y", wy}};
}

// Handles each pointer move of a drag. The first one starts the drag and asks for the paths, and
// the enter event waits until they arrive. Moves before that just update the position, so the page
// never gets an over event ahead of its enter event.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!carries_files(context)) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  auto& drag = entry->drag;
  drag.x = x;
  drag.y = y;
  if (!drag.active) {
    // Clears whatever an earlier drag left behind. The position was stored just above and is wiped
    // by this, so it is set again.
    drag = DragState{};
    drag.active = true;
    drag.x = x;
    drag.y = y;
    drag.pending = DragState::Pending::Enter;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (drag.entered) {
    entry->platform->emit_event(*entry, kDragOverEvent, {{"position", drag_position(*entry, x, y)}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // TRUE claims the drag and ends the emission before WebKit's own handler, so the page's drag
  // handlers do not see it.
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->drag.active) return;
  // This signal has no return value to claim it with, so the emission is stopped by name to keep
  // it from WebKit's handler.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before a drop; only a leave that no drop follows is reported.
  g_idle_add(+[](gpointer d) -> gboolean {
    auto* e = static_cast<WindowEntry*>(d);
    if (e->drag.active && !e->drag.dropped) {
      // A drag that left before its paths arrived was never announced to the page, so it is
      // cleared without a leave event.
      if (e->drag.entered) e->platform->emit_event(*e, kDragLeaveEvent, nlohmann::json::object());
      e->drag = DragState{};
    }
    return G_SOURCE_REMOVE;
  }, entry);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!carries_files(context)) return FALSE;
  auto* entry = static_cast<WindowEntry*>(data);
  entry->drag.active = true;
  entry->drag.dropped = true;
  entry->drag.x = x;
  entry->drag.y = y;
  entry->drag.pending = DragState::Pending::Drop;
  // The paths are asked for again instead of being kept from the enter event. The drop is finished
  // in on_drag_data_received once they are there, so the drag state must stay in place until then.
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  auto& drag = entry->drag;
  // Nothing was requested by these handlers, so the data belongs to a drag that WebKit is handling
  // and must go on to it.
  if (drag.pending == DragState::Pending::None) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  nlohmann::json paths = nlohmann::json::array();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      // A URI that is not a local file gives null and is skipped, so the list can be shorter than
      // what was dragged, or even empty.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(std::string(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // Uses the position stored by the last motion or drop, not the coordinates passed with this
  // signal, which are ignored.
  nlohmann::json payload = {{"paths", paths}, {"position", drag_position(*entry, drag.x, drag.y)}};
  if (drag.pending == DragState::Pending::Enter) {
    drag.pending = DragState::Pending::None;
    drag.entered = true;
    entry->platform->emit_event(*entry, kDragEnterEvent, payload);
  } else {
    entry->platform->emit_event(*entry, kDragDropEvent, payload);
    // Tells the source that the drop succeeded and, with FALSE, that it must not delete the
    // original files. The reset after it also makes the delayed leave check find no active drag.
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag = DragState{};
  }
}

void on_ipc_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_string(value)) return;
  // Returns a copy that must be freed here; page_message takes its own std::string of it.
  gchar* text = jsc_value_to_string(value);
  auto* entry = static_cast<WindowEntry*>(data);
  entry->platform->page_message(*entry, text ? text : "");
  g_free(text);
}

// One message from the bridge: {"cmd", "callback", "error", "payload", "options", "key"}.
void GtkPlatform::page_message(WindowEntry& entry, const std::string& text) {
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object,
  // so the next line drops it along with bare arrays, strings and numbers.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = message.find(k);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Accepts whole numbers from 0 to 4294967295. Negative numbers, fractions, strings and
  // 4294967296 count as absent; the last one would otherwise wrap to 0 in the cast and answer the
  // wrong callback.
  auto id = [&](const char* k) -> std::optional<std::uint32_t> {
    auto it = message.find(k);
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto cmd = str("cmd");
  auto key = str("key");
  auto ok_id = id("callback");
  auto err_id = id("error");
  // Without both ids there is no callback to report to, so an incomplete message is dropped
  // silently. Payload and options are optional and are read further down.
  if (!cmd || !key || !ok_id || !err_id) return;

  PageCall call;
  call.window_label = entry.label;
  call.webview_label = entry.label;
  // The address is taken from the view and not from the message, so it does not depend on what the
  // script wrote. It is the address of the top page, also when the message came from a frame.
  const char* uri = webkit_web_view_get_uri(entry.view);
  call.page_url = uri ? uri : "";
  call.key = *key;
  call.command = *cmd;
  // A missing payload and an explicit null are treated alike: args keeps its default value.
  if (auto it = message.find("payload"); it != message.end() && !it->is_null()) call.args = *it;
  if (auto opts = message.find("options"); opts != message.end() && opts->is_object()) {
    if (auto headers = opts->find("headers"); headers != opts->end() && headers->is_object()) {
      for (auto& [name, v] : headers->items()) {
        if (!v.is_string()) continue;
        // Header names are lowered so that later lookups need one spelling: "Content-Type" is
        // stored as "content-type". If two names differ in case alone, the one visited last wins.
        // Values that are not strings are skipped.
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        call.headers[lower] = v.get<std::string>();
      }
    }
  }
  if (!entry.on_page_call) return;

  // The reply may come from any thread, once; it lands in the page only if the same page still shows.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Weak, so a reply kept for a long time does not keep the gate alive; when the lock fails, the
  // platform is gone and the answer is dropped.
  std::weak_ptr<LoopGate> gate = gate_;
  std::uint64_t serial = entry.serial;
  std::uint64_t generation = entry.generation;
  GtkPlatform* self = this;
  PageReplyFn reply = [answered, gate, serial, generation, self, ok = *ok_id, err = *err_id](PageReply r) {
    // exchange returns the old value in one atomic step, so of two threads answering at the same
    // time exactly one sees false and goes on.
    if (answered->exchange(true)) return;
    auto g = gate.lock();
    if (!g) return;
    std::string script = r.ok ? page_callback_script(ok, r.value) : page_callback_script(err, r.error);
    // The raw platform pointer is used inside the posted work, on the main thread, and not on the
    // thread that replies. The window and generation are checked there as well, because either may
    // change between posting and running.
    g->post([self, serial, generation, script = std::move(script)] {
      WindowEntry* e = self->find_serial(serial);
      if (e && e->generation == generation) evaluate(*e, script);
    });
  };
  entry.on_page_call(std::move(call), std::move(reply));
}

void GtkPlatform::run_print_dialog(WindowEntry& entry) {
  // Created at the first print and then shared by the windows, so a printer chosen in one is
  // offered in the next.
  if (!print_settings_) print_settings_ = gtk_print_settings_new();
  WebKitPrintOperation* op = webkit_print_operation_new(entry.view);
  webkit_print_operation_set_print_settings(op, print_settings_);
  GtkPageSetup* setup = gtk_page_setup_new();
  // The margins are set to zero on the page setup, leaving the spacing on paper to the page's own
  // print styles.
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);
  webkit_print_operation_set_page_setup(op, setup);
  g_object_unref(setup);
  if (webkit_print_operation_run_dialog(op, GTK_WINDOW(entry.window)) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // Keep the user's choices for the next print.
    GtkPrintSettings* chosen = webkit_print_operation_get_print_settings(op);
    // The settings are borrowed from the operation, so a reference is taken before the operation
    // is released below. The comparison avoids dropping the last reference to the very object that
    // is about to be kept.
    if (chosen && chosen != print_settings_) {
      g_object_unref(print_settings_);
      print_settings_ = GTK_PRINT_SETTINGS(g_object_ref(chosen));
    }
  }
  g_object_unref(op);
}

Result<void> GtkPlatform::create_window(WindowRequest request) {
  if (!created_) return make_error("the event loop does not exist");
  const WindowSettings& s = request.settings;
  // Labels are how the public methods find a window, so a duplicate would leave the second window
  // out of reach.
  if (find(s.label)) return make_error("a window labelled " + s.label + " already exists");

  auto entry = std::make_unique<WindowEntry>();
  entry->platform = this;
  // Taken before the steps that can fail, so a failed attempt may leave a gap in the numbers; what
  // matters is that they are unique.
  entry->serial = next_serial_++;
  entry->label = s.label;
  entry->start_url = request.start_url;
  entry->extra_trusted_ca_file = request.extra_trusted_ca_file;
  entry->on_page_call = std::move(request.on_page_call);

  // The web view with its page scripts (document start, in list order) and the "ipc" message channel.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : request.scripts) {
    WebKitUserScript* user_script = webkit_user_script_new(
        script.source.c_str(),
        script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  // Connected before the channel is registered on the next line, so there is no moment when the
  // page could post a message that nobody receives.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_ipc_message), entry.get());
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    g_object_unref(content);
    return make_error("cannot register the page's message channel");
  }
  // The context and the content manager can be set only while the view is being constructed, hence
  // g_object_new with properties instead of setters afterwards.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(request.app_identifier),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!view) return make_error("cannot create the web view");
  entry->view = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
  g_object_set(settings, "enable-developer-extras", FALSE, "enable-javascript", !s.javascript_disabled,
               "enable-media-stream", TRUE, "enable-tabs-to-links", TRUE,
               "javascript-can-open-windows-automatically", FALSE, nullptr);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), entry.get());
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), entry.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), entry.get());
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), entry.get());
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), entry.get());
  // When this is off, the four handlers are not connected and dropped files go to the page as
  // WebKit delivers them.
  if (s.drag_drop_enabled) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), entry.get());
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), entry.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), entry.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), entry.get());
  }

  // The window: the menu bar above the web view. Sizes are the web view's; the menu bar comes on top.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
  gtk_window_set_position(GTK_WINDOW(window), s.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  entry->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), entry->box);
  gtk_box_pack_end(GTK_BOX(entry->box), view, TRUE, TRUE, 0);
  // Needs entry->box to exist and must come before the sizes below, which depend on the height of
  // the bar.
  install_menubar(*entry);

  int menu_height = 0;
  if (entry->menubar) gtk_widget_get_preferred_height(entry->menubar, nullptr, &menu_height);
  // The requested size is meant for the page, so the bar's height is added: 800 by 600 with a 30
  // pixel bar opens at 800 by 630. Without a menu, menu_height stays 0.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(s.width),
                              static_cast<int>(s.height) + menu_height);
  GdkGeometry geometry{};
  int hints = 0;
  if (s.min_width || s.min_height) {
    // GTK takes both minimums together, so a side that was not given becomes 0, plus the bar for
    // the height.
    geometry.min_width = static_cast<int>(s.min_width.value_or(0));
    geometry.min_height = static_cast<int>(s.min_height.value_or(0)) + menu_height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_width || s.max_height) {
    // A side without a maximum gets G_MAXSHORT (32767), which works as no limit. Leaving it at
    // zero would count as a limit, since the hint covers both sides at once.
    geometry.max_width = s.max_width ? static_cast<int>(*s.max_width) : G_MAXSHORT;
    geometry.max_height = s.max_height ? static_cast<int>(*s.max_height) + menu_height : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GdkWindowHints(hints));
  // A position needs both coordinates; with just one of them the placement chosen above stands.
  if (s.x && s.y) gtk_window_move(GTK_WINDOW(window), static_cast<int>(*s.x), static_cast<int>(*s.y));

  if (request.icon && request.icon->pixels && request.icon->width && request.icon->height &&
      request.icon->size >= std::size_t{request.icon->width} * request.icon->height * 4) {
    // Four bytes per pixel, red, green, blue and alpha: a 32 by 32 icon needs 4096 bytes, and the
    // test above rejects a shorter buffer. The sizes are multiplied as size_t to avoid 32-bit
    // overflow. g_bytes_new copies the pixels, so the request's buffer may go away afterwards.
    GBytes* bytes = g_bytes_new(request.icon->pixels, std::size_t{request.icon->width} * request.icon->height * 4);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(request.icon->width),
                                                  int(request.icon->height), int(request.icon->width * 4));
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  if (s.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (s.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  // Close requests are never vetoed: report, then let GTK destroy the window.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* e = static_cast<WindowEntry*>(data);
                     e->platform->deliver({LoopEventKind::CloseRequested, e->label, std::nullopt});
                     // FALSE lets GTK go on to its default, which destroys the window and so leads
                     // to the "destroy" handler below.
                     return FALSE;
                   }),
                   entry.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* e = static_cast<WindowEntry*>(data);
                     // This frees the entry, so nothing may use e after the call.
                     e->platform->window_destroyed(e);
                   }),
                   entry.get());

  // Taken before the move on the next line, which leaves entry empty.
  WindowEntry* raw = entry.get();
  // The window is listed before its page starts loading, so the labels and the serial lookup used
  // by replies already know it when the page begins to talk.
  windows_.push_back(std::move(entry));
  webkit_web_view_load_uri(raw->view, raw->start_url.c_str());
  // A window that starts hidden still loads its page; it is just not shown or focused here.
  if (s.visible) {
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    if (s.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return success();
}

// ---------------------------------------------------------------------------------------------------
// Processes

// pkexec stands in for the macOS administrator prompt: it asks through the session's polkit agent and
// runs the argument vector as root.
void GtkPlatform::run_privileged(const std::vector<std::string>& argv, std::function<void(Result<void>)> done) {
  // The array borrows the characters of argv, which is enough because g_spawn_async has finished
  // with it on return. The arguments are passed as a list and no shell is involved, so spaces and
  // quotes in them need no escaping. The closing null ends the list.
  std::vector<char*> args;
  args.push_back(const_cast<char*>("pkexec"));
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (argv.empty() ||
      !g_spawn_async(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    // An empty argv is refused before anything is started and leaves error null, hence the fixed
    // text; a failed start has GLib's message.
    std::string text = error ? error->message : "cannot start pkexec";
    if (error) g_error_free(error);
    // Posted, not called directly, so that done never runs before this function has returned, just
    // as in the successful case below.
    gate_->post([done, text] { done(make_error(text)); });
    return;
  }
  // Owned by the child watch, which deletes it after reporting. The watch needs the do-not-reap
  // flag given above: if GLib reaped the child itself, its exit status would be lost.
  auto* cb = new std::function<void(Result<void>)>(std::move(done));
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      +[](GPid child, gint status, gpointer data) {
        auto& fn = *static_cast<std::function<void(Result<void>)>*>(data);
        g_spawn_close_pid(child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          fn(success());
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
          // pkexec itself exits with 126 when the user dismisses the authentication dialog.
          fn(make_error("User canceled."));
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
          // pkexec uses 127 when authorisation was not obtained or an error occurred.
          fn(make_error("not authorised to run the command as administrator"));
        } else if (WIFEXITED(status)) {
          // Any other status is taken as that of the command itself, which pkexec passes through;
          // a command that exits with 3 is reported with "exit status 3".
          fn(make_error("the administrator command failed with exit status " + std::to_string(WEXITSTATUS(status))));
        } else {
          fn(make_error("the administrator command was ended by a signal"));
        }
      },
      cb, +[](gpointer data) { delete static_cast<std::function<void(Result<void>)>*>(data); });
}

}  // namespace

// The platform starts with its gate closed, so post returns false until create_event_loop has been
// called.
std::unique_ptr<Platform> make_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace korvanta::shell
