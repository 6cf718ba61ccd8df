#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the platform seam, shared by the files of this folder (each file
// defines the part its name says). This folder is the only code that sees GTK or WebKit; everything here
// runs on the main thread (the one that called create_event_loop) except where a comment says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.h"
#include "shell/platform.h"
#include "shell/unreachable_address.h"

namespace korvanta::shell::gtk {

// How a window answers a main-frame load that failed (page_recovery.cpp): with nothing (a cancelled load,
// or one of the shell's own page), with the engine's own handling (downloads), or with the unreachable page.
struct FailedLoadAnswer {
  enum class Kind { Nothing, Engine, Unreachable } kind;
  UnreachableReason reason = UnreachableReason::Other;
};
FailedLoadAnswer answer_failed_load(const GError* error, bool own_page);

// Posting work to the main thread (event_loop.cpp). Shared with reply functions, which may outlive a
// window or the platform and be called from any thread, so it lives in its own reference-counted block.
struct LoopGate {
  std::mutex mutex;
  bool accepting = false;

  bool post(std::function<void()> work, gint priority = G_PRIORITY_DEFAULT);
};

class GtkPlatform;

// What the shell keeps for files dragged over a window (file_drop.cpp).
struct DragState {
  enum class Pending { None, Enter, Drop };
  bool active = false;
  bool entered = false;
  bool dropped = false;
  Pending pending = Pending::None;
  double x = 0, y = 0;
};

struct WindowEntry;

// While the page of a window cannot be reached (page_recovery.cpp): the unreachable page it shows, and the
// loads of the address again, on a timer with a back-off or at once when the network comes back.
class PageRecovery {
 public:
  explicit PageRecovery(WindowEntry& window) : window_(window) {}
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  // Listens to the window's web view for failed loads; again for each new web view.
  void connect();
  // A new web view: nothing has failed, nothing waits.
  void reset();
  void show_unreachable(const std::string& address, UnreachableReason reason);
  // The same, once the engine has finished reporting the failure: a load started from inside that report
  // may be cancelled by the engine's own handling of it.
  void show_unreachable_soon(const std::string& address, UnreachableReason reason);
  // Whether the window waits for its page.
  bool waiting() const { return !failed_address_.empty(); }
  // Loads the address again now, if the window waits for it.
  void retry();
  // The web view's load events: a page that loads ends the waiting.
  void load_changed(WebKitLoadEvent event);
  void cancel_retry();
  // The unreachable page this window serves; empty while a page shows.
  const std::string& html() const { return html_; }

 private:
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data);
  // While the window waits for its page: a retry is scheduled unless one already is.
  void keep_retrying();
  void schedule_retry();

  WindowEntry& window_;
  std::string failed_address_;  // the address to load again; empty while a page shows
  std::string html_;
  guint delay_seconds_ = 0;  // the back-off; 0 before the first failure
  guint retry_source_ = 0;
  bool load_failed_ = false;  // the current load failed (its "finished" does not count)
};

// Where a window is (window_placement.cpp): its place reported to the request's on_placement_changed when
// it changes, once per turn of the main loop, and the window put in a given place.
class WindowPlace {
 public:
  explicit WindowPlace(WindowEntry& window) : window_(window) {}
  WindowPlace(const WindowPlace&) = delete;
  WindowPlace& operator=(const WindowPlace&) = delete;

  // Listens to the window's configure and state events, when somebody listens to its place.
  void watch();
  // None while the window is hidden, closing or minimised.
  std::optional<WindowPlacement> current() const;
  // A change not yet reported is reported now: before the window closes, hides or the loop ends.
  void report_pending();
  void put(const WindowPlacement& place);

 private:
  static gboolean on_event(GtkWidget*, GdkEvent*, gpointer data);
  void schedule_report();

  WindowEntry& window_;
  std::optional<WindowPlacement> last_;  // as last reported
  bool report_pending_ = false;          // a report is on its way
};

struct WindowEntry {
  GtkPlatform* platform = nullptr;
  std::uint64_t serial = 0;  // unique for the platform's life; later work finds its window by it
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  WindowRequest request;  // also kept to make the web view again after a hand-over
  std::unique_ptr<PageBridge> bridge;
  DragState drag;
  // The menu bar's height: the window is that much higher than its content (windows.cpp).
  int menu_height = 0;
  WindowPlace place{*this};
  // Hidden for a hand-over (windows.cpp).
  bool suspended = false;
  // Set by the file-input script just before the engine asks for a file chooser (web_view.cpp).
  bool next_chooser_picks_folders = false;
  // The main frame's loads, for the camera and microphone prompt (media_permission.cpp): the origin of the
  // page that shows (the last load that committed), and whether a load has started that has not.
  struct MainFrameLoad {
    std::optional<std::string> committed_origin;
    bool provisional = false;
  } main_frame_load;
  PageRecovery recovery{*this};

  // Runs a script in the shell's own script world of the top frame (web_view.cpp).
  void evaluate(const std::string& script);
  // An event for the listeners the shell accepted for the page that shows (PageBridge::emit).
  void emit_event(const char* event, const nlohmann::json& payload);
};

class GtkPlatform final : public Platform {
 public:
  GtkPlatform();
  ~GtkPlatform() override;

  // --- Event loop (event_loop.cpp) ---
  Result<void> create_event_loop() override;
  int run_event_loop(std::function<void(const LoopEvent&)> on_event) override;
  bool post(std::function<void()> work) override;
  bool post_exit_request(std::optional<std::int32_t> code) override;
  bool is_running() const override;
  bool is_main_thread() const override;

  // --- Menu bar (menu_bar.cpp) ---
  void on_menu_activation(std::function<void(const std::string& id)> handler) override;
  Result<void> set_main_menu(const MenuBar& menu) override;

  // --- Windows (windows.cpp) ---
  Result<void> create_window(WindowRequest request) override;
  std::vector<std::string> window_labels() const override;
  std::vector<ScreenRect> screens() const override;
  Result<void> place_window(const std::string& label, const WindowPlacement& place) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> toggle_maximize(const std::string& label) override;

  // --- Printing (printing.cpp) ---
  Result<void> print(const std::string& label) override;

  // --- Alerts and file panels (dialogs.cpp) ---
  void show_sheet_alert(const std::string& label, const AlertSpec& alert, std::function<void(int)> done) override;
  int run_modal_alert(const AlertSpec& alert) override;
  int show_system_alert(const AlertSpec& alert) override;
  void show_sheet_file_panel(const std::string& label, const FilePanelSpec& panel,
                             std::function<void(FilePanelResult)> done) override;
  FilePanelResult run_modal_file_panel(const FilePanelSpec& panel) override;

  // --- Progress (progress.cpp) ---
  void show_progress(const ProgressSpec& progress) override;
  void close_progress() override;

  // --- Handing over (windows.cpp) ---
  void suspend_windows() override;
  void resume_windows() override;

  // --- One instance (single_instance.cpp) ---
  bool claim_single_instance(const std::string& identifier) override;
  void release_single_instance() override;
  std::optional<int> single_instance_owner(const std::string& identifier) override;
  void raise_main_window();

  // --- The administrator prompt (privileged.cpp) ---
  Result<ChildProcess> start_privileged(const std::vector<std::string>& argv) override;

  // --- The proxies the web view uses (proxies.cpp) ---
  Result<std::vector<std::string>> proxies_for(const std::string& url) override;
  bool network_metered() override;

  // --- Shared by the files of the backend ---
  void deliver(const LoopEvent& event);
  // Any thread. Posts to the main thread at the given priority; false when the loop no longer runs.
  bool post_at(std::function<void()> work, gint priority);
  void window_destroyed(WindowEntry* entry);
  void menu_activated(const std::string& id);
  // The page cannot be reached (page_recovery.cpp): the scheme of the unreachable pages, in each new context.
  void register_unreachable_scheme(WebKitWebContext* context);
  WindowEntry* find(const std::string& label);
  // The window labelled "main", else the first one; none when there is no window.
  WindowEntry* main_window();
  WindowEntry* find_serial(std::uint64_t serial);
  // Puts a free-standing window over the middle of the main window, or of the screen (dialogs.cpp).
  void place_free_standing(GtkWidget* window);

 private:
  static gboolean on_unix_signal(gpointer data);
  void request_exit(std::optional<std::int32_t> code);
  WebKitWebContext* web_context(const std::string& identifier);
  Result<void> create_web_view(WindowEntry& entry);
  void install_menubar(WindowEntry& entry);
  void run_print_dialog(WindowEntry& entry);

  std::shared_ptr<LoopGate> gate_;
  mutable std::mutex main_mutex_;
  std::thread::id main_thread_;
  bool created_ = false;
  std::atomic<bool> running_{false};
  bool exiting_ = false;
  std::function<void(const LoopEvent&)> on_event_;
  std::function<void(const std::string&)> menu_handler_;
  std::optional<MenuBar> menu_;
  std::vector<std::unique_ptr<WindowEntry>> windows_;
  std::uint64_t next_serial_ = 1;
  WebKitWebContext* context_ = nullptr;
  gulong network_changed_handler_ = 0;  // one for the platform's life, whatever contexts come and go
  GtkPrintSettings* print_settings_ = nullptr;
  struct Progress {
    GtkWidget* window = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* bar = nullptr;
    guint pulse = 0;
  } progress_;
  std::mutex instance_mutex_;
  GDBusConnection* instance_bus_ = nullptr;  // kept once the object that answers "Raise" is registered
  std::string instance_name_;               // the claimed name; empty when none is held
};

// An open or save panel for the spec, and what the person chose in it (dialogs.cpp).
GtkWidget* make_file_panel(GtkWindow* parent, const FilePanelSpec& panel);
FilePanelResult file_panel_result(GtkWidget* dialog, int response);

// A message dialog for the alert (dialogs.cpp); response ids are the button indexes.
GtkWidget* make_alert(GtkWindow* parent, const AlertSpec& alert);

// The web view's signals for files dragged onto the window (file_drop.cpp).
void connect_file_drop(WindowEntry& entry);

// The web view's camera and microphone requests, and the main-frame loads they are judged by
// (media_permission.cpp).
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer entry);
void track_main_frame_load(WindowEntry& entry, WebKitLoadEvent event);

}  // namespace korvanta::shell::gtk
