#pragma once
// A scriptable platform for flow tests: a real event loop on the calling thread (a queue and a condition
// variable), windows, menus and privileged commands as records, and alerts and file panels that
// are recorded and answered from a scripted queue or a callback. Thread-safe throughout.
//
// Answers: an alert or panel takes the first answer that the test queued; when none is queued it stays
// open until the test queues one (or an answerer callback is set). System alerts block their calling
// thread until answered, like the real ones; sheet answers are delivered through the event loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform.h"
#include "support/wait.h"

namespace korvanta::testing {

// How an alert or a file panel was presented.
enum class Presentation {
  Sheet,   // attached to a window (see `window`)
  Modal,   // free-standing, run modally on the main thread
  System,  // free-standing system alert, shown by a thread of its own
};

struct AlertRecord {
  shell::AlertSpec spec;
  Presentation presentation = Presentation::System;
  std::string window;  // the sheet's window; empty otherwise
  std::thread::id thread;
  bool on_main_thread = false;
};

struct FilePanelRecord {
  shell::FilePanelSpec spec;
  Presentation presentation = Presentation::Modal;
  std::string window;
  std::thread::id thread;
  bool on_main_thread = false;
};

struct WindowRecord {
  shell::WindowRequest request;
  bool open = true;
};

struct CallRecord {  // start_dragging, toggle_maximize, print, place_window
  std::string operation;
  std::string window_label;
  bool on_main_thread = false;
};

class TestPlatform : public shell::Platform {
 public:
  using Clock = std::chrono::steady_clock;
  // A wait's bound: only a hang reaches it (support/wait.h).
  static constexpr std::chrono::milliseconds kDefaultWait{kPatience};

  TestPlatform();
  ~TestPlatform() override;

  // --- shell::Platform ---
  Result<void> create_event_loop() override;
  void on_menu_activation(std::function<void(const std::string& id)> handler) override;
  Result<void> set_main_menu(const shell::MenuBar& menu) override;
  int run_event_loop(std::function<void(const shell::LoopEvent&)> on_event) override;
  bool post(std::function<void()> work) override;
  bool post_exit_request(std::optional<std::int32_t> code) override;
  bool is_running() const override;
  bool is_main_thread() const override;
  Result<void> create_window(shell::WindowRequest request) override;
  std::vector<std::string> window_labels() const override;
  std::vector<ScreenRect> screens() const override;
  // Recorded as a call "place_window" (see placements()).
  Result<void> place_window(const std::string& window_label, const WindowPlacement& place) override;
  Result<void> start_dragging(const std::string& window_label) override;
  Result<void> toggle_maximize(const std::string& window_label) override;
  Result<void> print(const std::string& window_label) override;
  void show_sheet_alert(const std::string& window_label, const shell::AlertSpec& alert,
                        std::function<void(int)> done) override;
  int run_modal_alert(const shell::AlertSpec& alert) override;
  int show_system_alert(const shell::AlertSpec& alert) override;
  void show_sheet_file_panel(const std::string& window_label, const shell::FilePanelSpec& panel,
                             std::function<void(shell::FilePanelResult)> done) override;
  shell::FilePanelResult run_modal_file_panel(const shell::FilePanelSpec& panel) override;
  Result<ChildProcess> start_privileged(const std::vector<std::string>& argv) override;
  void show_progress(const shell::ProgressSpec& progress) override;
  void close_progress() override;
  void suspend_windows() override;
  void resume_windows() override;
  bool claim_single_instance(const std::string& identifier) override;
  void release_single_instance() override;
  std::optional<int> single_instance_owner(const std::string& identifier) override;
  // Who single_instance_owner names from now on.
  void set_single_instance_owner(std::optional<int> pid);
  Result<std::vector<std::string>> proxies_for(const std::string& url) override;
  bool network_metered() override;
  void set_network_metered(bool metered);

  // --- Scripting ---
  // Answers the oldest open alert with this button index, or keeps it for the next alert.
  void answer_alert(int button);
  // Decides every alert from now on (called on the presenting thread, without the platform's lock).
  void set_alert_answerer(std::function<int(const AlertRecord&)> answerer);
  // Answers the oldest open file panel, or keeps the answer for the next panel.
  void answer_file_panel(shell::FilePanelResult result);
  void set_file_panel_answerer(std::function<shell::FilePanelResult(const FilePanelRecord&)> answerer);
  // Whether later claims of the single instance succeed (true when never set).
  void set_single_instance_free(bool free);
  // The answer of every later proxy lookup ({"direct://"} when never set).
  void set_proxies(Result<std::vector<std::string>> proxies);
  // Makes create_window fail with this text from now on (std::nullopt: succeed again).
  void set_create_window_failure(std::optional<std::string> error);
  // Posts a close request for the window: CloseRequested, then the window is destroyed and Destroyed
  // follows. False when the loop no longer runs.
  bool simulate_close(const std::string& window_label);
  // The screens from now on (one of 1920 x 1080 at the origin when never set).
  void set_screens(std::vector<ScreenRect> screens);
  // Posts a report of where the window is now to its placement listener (on the main thread).
  bool simulate_placement(const std::string& window_label, const WindowPlacement& now);
  // Posts a menu activation; the registered handler receives it on the main thread.
  bool simulate_menu_activation(const std::string& id);
  // Posts a page call to the window's page-call handler (on the main thread).
  bool simulate_page_call(const std::string& window_label, shell::PageCall call, shell::PageReplyFn reply);
  // Runs `work` on the main thread and waits for it. False when the loop no longer runs.
  bool run_on_main(std::function<void()> work, std::chrono::milliseconds timeout = kDefaultWait);

  // --- Waiting ---
  bool wait_for_alerts(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;
  bool wait_for_file_panels(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;
  bool wait_until_running(std::chrono::milliseconds timeout = kDefaultWait) const;
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;

  // --- Records ---
  std::vector<shell::LoopEvent> events() const;
  std::vector<AlertRecord> alerts() const;
  std::vector<FilePanelRecord> file_panels() const;
  std::vector<WindowRecord> windows() const;
  std::vector<shell::MenuBar> menus() const;
  std::vector<std::vector<std::string>> privileged_commands() const;
  struct ProxyLookupRecord {
    std::string url;
    bool on_main_thread = false;
  };
  std::vector<ProxyLookupRecord> proxy_lookups() const;
  // Every progress window update, and a null entry for each close, in order.
  std::vector<std::optional<shell::ProgressSpec>> progress() const;
  // "claim <id>", "release", "suspend", "resume", in order.
  std::vector<std::string> instance_calls() const;
  std::vector<CallRecord> calls() const;
  // Every place_window, in order: the window's label and the place.
  std::vector<std::pair<std::string, WindowPlacement>> placements() const;
  bool has_menu_handler() const;
  std::optional<std::thread::id> main_thread() const;
  std::size_t open_alerts() const;  // shown but not yet answered

 private:
  struct PendingAlert;
  struct PendingPanel;

  bool post_locked(std::function<void()> work);
  int present_alert(AlertRecord record, std::function<void(int)> done);  // returns when blocking
  void present_panel(FilePanelRecord record, std::function<void(shell::FilePanelResult)> done,
                     shell::FilePanelResult* blocking_result);
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& ready) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;

  std::optional<std::thread::id> main_thread_;
  bool running_ = false;
  bool ended_ = false;
  int blocked_ = 0;  // threads waiting in an alert or a panel
  std::deque<std::function<void()>> queue_;
  std::function<void(const shell::LoopEvent&)> on_event_;

  std::vector<shell::LoopEvent> events_;
  std::vector<WindowRecord> windows_;
  std::vector<shell::MenuBar> menus_;
  std::function<void(const std::string&)> menu_handler_;
  std::vector<std::vector<std::string>> privileged_commands_;
  std::optional<int> instance_owner_;
  std::vector<std::optional<shell::ProgressSpec>> progress_;
  std::vector<std::string> instance_calls_;
  bool single_instance_free_ = true;
  Result<std::vector<std::string>> proxies_ = std::vector<std::string>{"direct://"};
  bool metered_ = false;
  std::vector<ProxyLookupRecord> proxy_lookups_;
  std::optional<std::string> create_window_failure_;
  std::vector<CallRecord> calls_;
  std::vector<ScreenRect> screens_{{0, 0, 1920, 1080}};
  std::vector<std::pair<std::string, WindowPlacement>> placements_;

  std::vector<AlertRecord> alerts_;
  std::deque<int> alert_answers_;
  std::deque<std::shared_ptr<PendingAlert>> open_alerts_;
  std::function<int(const AlertRecord&)> alert_answerer_;

  std::vector<FilePanelRecord> panels_;
  std::deque<shell::FilePanelResult> panel_answers_;
  std::deque<std::shared_ptr<PendingPanel>> open_panels_;
  std::function<shell::FilePanelResult(const FilePanelRecord&)> panel_answerer_;
};

}  // namespace korvanta::testing
