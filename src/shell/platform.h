#pragma once
// The platform seam: everything the program needs from a window system, as one interface. The product
// runs on the GTK 3 + WebKitGTK backend (shell/gtk); tests drive a scriptable one (tests/support).
//
// Thread rules: every operation runs on the main thread (the one that created the event loop) unless
// its comment says otherwise.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/result.h"
#include "config/app_config.h"
#include "config/window_settings.h"
#include "config/window_state.h"
#include "shell/thread_check.h"

namespace korvanta::shell {

// The shell's own address for page files built into the program: a private scheme on host localhost. The
// product builds in none, but a window whose address is relative starts from here when no page base
// address is configured, and the command gate counts it as the shell's own content.
inline constexpr const char* kBuiltinFilesAddress = "korvanta://localhost/";

// A script that the web view runs at document start of every page load, before the page's own.
struct PageScript {
  std::string source;
  bool main_frame_only = true;
};

struct MenuItem {
  std::string id;
  std::string title;
  bool enabled = true;
  std::optional<std::string> key_equivalent;  // none in this product
};

struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuItem> items;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

enum class AlertLevel { Info, Warning, Critical };

struct AlertSpec {
  std::string title;    // the headline
  std::string message;  // the informative text
  AlertLevel level = AlertLevel::Info;
  // Buttons in order, the first is the default one. std::nullopt asks for the system's own default
  // title (only meaningful for the first button).
  std::vector<std::optional<std::string>> buttons;
};

// Returned by alerts that end without a button being chosen.
inline constexpr int kNoButton = -1;

enum class FilePanelMode { PickFile, PickFiles, PickFolder, PickFolders, SaveFile };

struct FilePanelSpec {
  FilePanelMode mode = FilePanelMode::PickFile;
  std::optional<std::string> title;           // shown as the panel's message
  std::vector<std::string> extensions;        // union of all filters' extensions; empty: any file
  std::optional<std::string> start_directory;
  std::optional<std::string> proposed_name;
  std::optional<bool> can_create_directories;  // left at the panel's default when absent
};

// Chosen paths, or std::nullopt when the panel was cancelled.
using FilePanelResult = std::optional<std::vector<std::string>>;

// A small window that shows how a long task goes, attached to the main window without blocking it. It
// has no button: the task cannot be cancelled.
struct ProgressSpec {
  std::string title;
  std::string text;
  std::optional<double> fraction;  // 0 to 1; absent when the amount is unknown (the bar then pulses)
};

// A command call from a page, as the bridge hands it over.
struct PageCall {
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // the address of the document that sent the call, as it was when it sent it
  std::string key;       // the invoke key the call carries
  std::string command;   // the command identifier, e.g. "plugin:dialog|message"
  nlohmann::json args = nlohmann::json::object();
  std::map<std::string, std::string> headers;  // request headers the page set (names in lower case)
};

// The answer to a page call: a JSON result, or an error text for the call's promise.
struct PageReply {
  bool ok = true;
  nlohmann::json value;      // the result when ok
  std::string error;         // the rejection text when not ok

  static PageReply success(nlohmann::json v) { return {true, std::move(v), {}}; }
  static PageReply failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Answers one page call. May be called from any thread, at most once.
using PageReplyFn = std::function<void(PageReply)>;
// What a page-call handler made of a call: taken (its answer comes through the reply, now or later), or
// dropped unanswered because it carried another invoke key. The bridge records the drop; the handler
// writes nothing about it.
enum class PageCallVerdict { Taken, WrongKey };
// Receives every page call on the main thread.
using PageCallHandler = std::function<PageCallVerdict(PageCall call, PageReplyFn reply)>;

// A page asking for the camera, the microphone or both. A backend whose engine does not say which page
// asks names the page that shows, and refuses, unasked, a request that comes while the main frame loads
// another page.
struct MediaPermissionRequest {
  // The asking page's origin ("scheme://host", and ":port" where it is not the scheme's own); none when
  // its address has no host.
  std::optional<std::string> origin;
  bool video = false;
  bool audio = false;
};

// Makes the prompt for such a request. The first button allows; any other answer denies.
using MediaPermissionPrompt = std::function<AlertSpec(const MediaPermissionRequest&)>;

// Why the main frame's page could not be loaded.
enum class UnreachableReason { NoNetwork, NameNotResolved, ConnectionRefused, ConnectionReset, TimedOut, Tls, Other };

// The page of the shell's own that a window shows in place of one that cannot be reached: complete HTML,
// given the address that failed (its try-again button loads that address) and why. It gets no page
// scripts and no bridge; the window loads the address again by itself when the network comes back, and
// otherwise after a back-off.
using UnreachablePage = std::function<std::string(const std::string& address, UnreachableReason reason)>;

enum class LoopEventKind { Ready, CloseRequested, Destroyed, ExitRequested, Exit };

struct LoopEvent {
  LoopEventKind kind;
  std::string window_label;          // CloseRequested, Destroyed
  std::optional<std::int32_t> code;  // ExitRequested: the code it was posted with, if any
};

struct WindowRequest {
  WindowSettings settings;
  std::string start_url;              // already resolved
  std::vector<PageScript> scripts;    // in injection order
  const RgbaImage* icon = nullptr;
  PageCallHandler on_page_call;
  // The user's prompt for camera and microphone requests; when empty, every such request is denied.
  MediaPermissionPrompt media_permission_prompt;
  // What the window shows while its page cannot be reached; when empty, the engine's own error page.
  UnreachablePage unreachable_page;
  // The application's identifier (the bundle identifier); names the folders of the persistent website
  // data store. Empty: the program's name.
  std::string app_identifier;
  // A PEM file of one more trusted CA for the page's HTTPS connections; empty in the product, set by
  // demo and test builds whose pages are served with a certificate made for them.
  std::string extra_trusted_ca_file;
  // Told, on the main thread, where the window is and how it shows whenever that changes: moved, resized,
  // maximised, full screen or back. Only while the window shows: hiding it (a hand-over), minimising or
  // closing it reports nothing. Empty: nobody listens.
  std::function<void(const WindowPlacement& now)> on_placement_changed;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Event loop ---
  // Creates the event loop and the window-system runtime on the calling thread, which becomes the
  // main thread.
  virtual Result<void> create_event_loop() = 0;
  // Native menu activations are posted to the event loop and then handed to this handler.
  virtual void on_menu_activation(std::function<void(const std::string& id)> handler) = 0;
  // Replaces the application's menu bar.
  virtual Result<void> set_main_menu(const MenuBar& menu) = 0;
  // Runs the loop. Ready comes once, first; Exit once, last. The shell never vetoes, so a close request
  // destroys the window and an exit request ends the loop. Returns the loop's exit status (0).
  virtual int run_event_loop(std::function<void(const LoopEvent&)> on_event) = 0;
  // Any thread. Queues work for the main thread; false when the loop no longer runs.
  virtual bool post(std::function<void()> work) = 0;
  // Any thread. False when the loop no longer runs.
  virtual bool post_exit_request(std::optional<std::int32_t> code) = 0;
  // Any thread. True while the event loop runs.
  virtual bool is_running() const = 0;
  // Any thread. True on the thread that created the event loop.
  virtual bool is_main_thread() const = 0;

  // --- Windows ---
  // The window is placed as its settings say: size, position ("x", "y"; where the window system lets a
  // program place its windows), maximised, full screen.
  virtual Result<void> create_window(WindowRequest request) = 0;
  // The connected screens, in logical pixels on the desktop. Main thread, after create_event_loop.
  virtual std::vector<ScreenRect> screens() const = 0;
  // Puts the window where `place` says: the position (where the window system lets a program place its
  // windows) and size it has when neither maximised nor full screen, then those two states. A hidden
  // window (a hand-over) shows there when it shows again.
  virtual Result<void> place_window(const std::string& window_label, const WindowPlacement& place) = 0;
  // Labels of the open windows, oldest first.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> start_dragging(const std::string& window_label) = 0;
  virtual Result<void> toggle_maximize(const std::string& window_label) = 0;
  // The system print dialog as a sheet of the window, all margins 0.
  virtual Result<void> print(const std::string& window_label) = 0;

  // --- Dialogs ---
  // A modal alert attached to the window; `done` gets the chosen button's index (or kNoButton).
  virtual void show_sheet_alert(const std::string& window_label, const AlertSpec& alert,
                                std::function<void(int)> done) = 0;
  // A free-standing modal alert run on the main thread; returns the chosen button's index.
  virtual int run_modal_alert(const AlertSpec& alert) = 0;
  // Any thread but the main one: a free-standing system alert, not attached to any window; blocks the
  // calling (display) thread until the user answers. kNoButton when cancelled or not shown.
  virtual int show_system_alert(const AlertSpec& alert) = 0;
  // An open or save panel attached to the window, kept above the other windows.
  virtual void show_sheet_file_panel(const std::string& window_label, const FilePanelSpec& panel,
                                     std::function<void(FilePanelResult)> done) = 0;
  // The free-standing modal form, run on the main thread.
  virtual FilePanelResult run_modal_file_panel(const FilePanelSpec& panel) = 0;

  // --- Progress ---
  // Shows the progress window, or updates the one that shows.
  virtual void show_progress(const ProgressSpec& progress) = 0;
  // Closes the progress window, if one shows.
  virtual void close_progress() = 0;

  // --- Handing over to another process ---
  // Takes every window off the screen and closes its web view and the website data store, so that
  // another process (a new version, while this one waits to see it start) may use the store alone.
  virtual void suspend_windows() = 0;
  // Shows the windows again with new web views, which load their start addresses afresh.
  virtual void resume_windows() = 0;

  // --- One instance on the desktop ---
  // Claims the application's identifier on the desktop session, so that a second start of the program
  // finds this one. True when this process is the one instance, or when there is no session to claim it
  // on; false when another process already holds it, which has then been asked to bring its main window
  // forward. Main thread, after create_event_loop.
  virtual bool claim_single_instance(const std::string& identifier) = 0;
  // Any thread. Gives the claim up, so that a new process (the restart after an update) can take it.
  virtual void release_single_instance() = 0;
  // Any thread. The process id of whoever holds the application's identifier on the desktop session, if
  // anyone does and the session says.
  virtual std::optional<int> single_instance_owner(const std::string& identifier) = 0;

  // --- Processes ---
  // Any thread. Starts the argument vector (argv[0] the installed program, by its absolute path) as the
  // administrator, behind the system's administrator prompt, with pipes to its standard input and output;
  // the caller talks to it, and reaps it. What the prompt decides shows in how the program ends (on GTK
  // pkexec's 126 for a cancelled prompt and 127 for a refused one).
  virtual Result<ChildProcess> start_privileged(const std::vector<std::string>& argv) = 0;

  // --- The network ---
  // Any thread but the main one: the answer may take long (a proxy auto-configuration script is fetched
  // and run). The proxies the web view uses for `url`, in order of preference, as URLs: "direct://"
  // for none, "http://[user:password@]host:port", "socks5://host:port" and the like. An error when the
  // system cannot say (the web view's load would then fail as well).
  virtual Result<std::vector<std::string>> proxies_for(const std::string& url) = 0;
  // Any thread but the main one. Whether the system says the network is metered (a mobile connection, a
  // tethered phone, a plan with a limit): the updater then fetches nothing before the person agrees. False
  // when the system cannot say. On GTK GIO's network monitor ("network-metered").
  virtual bool network_metered() = 0;
};

// The backend linked into the program (shell/gtk in the product).
std::unique_ptr<Platform> make_platform();

// Any thread but the main one. Runs work on the main thread and waits until it has run; false when the
// loop no longer runs.
inline bool post_and_wait(Platform& platform, std::function<void()> work) {
  KORVANTA_CHECK_NOT_MAIN_THREAD(platform);  // it would wait for itself
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!platform.post([work = std::move(work), done] {
        work();
        done->set_value();
      }))
    return false;
  finished.wait();
  return true;
}

}  // namespace korvanta::shell
