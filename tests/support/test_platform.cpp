/*
 * Plays the desktop platform in memory for tests: one thread runs queued work as the event loop,
 * dialogs get scripted answers, and calls are recorded to be read back. Other threads post work
 * into `queue_`; run_event_loop takes it out piece by piece and runs it unlocked, which is how
 * sheet answers and simulated events reach their handlers. `mutex_` guards the records and
 * settings, and `changed_` wakes those waiting on them. A dialog is answered by the answerer
 * function if one is set, else by a queued answer, else it stays open. Once the loop has ended,
 * posting fails.
 */
#include "support/test_platform.h"

#include <future>
#include <utility>

namespace korvanta::testing {

// Shared by the list of open alerts and the thread that presented it, so a blocked thread can
// still read its button after answer_alert has taken the entry off the list.
struct TestPlatform::PendingAlert {
  bool answered = false;
  int button = shell::kNoButton;
  std::function<void(int)> done;  // sheets: delivered through the loop; empty for blocking alerts
};

struct TestPlatform::PendingPanel {
  bool answered = false;
  shell::FilePanelResult result;
  std::function<void(shell::FilePanelResult)> done;
};

TestPlatform::TestPlatform() = default;

TestPlatform::~TestPlatform() {
  // Release every thread still blocked in an alert or a panel, so that no test leaves one hanging...
  std::unique_lock lock(mutex_);
  // Later posts are refused from here on, and a loop waiting on an empty queue wakes up and
  // leaves.
  ended_ = true;
  running_ = false;
  for (auto& pending : open_alerts_) {
    pending->answered = true;
    pending->button = shell::kNoButton;
  }
  for (auto& pending : open_panels_) {
    pending->answered = true;
    pending->result.reset();
  }
  // Open sheets are dropped without a call to their `done`; only blocked callers receive the
  // kNoButton or empty result set above.
  open_alerts_.clear();
  open_panels_.clear();
  changed_.notify_all();
  // ... and wait until each has left, so that none wakes up in a platform that is gone.
  changed_.wait(lock, [this] { return blocked_ == 0; });
}

// --- Event loop ---

Result<void> TestPlatform::create_event_loop() {
  std::lock_guard lock(mutex_);
  // Chooses the main thread ahead of the loop; run_event_loop keeps this choice and takes its own
  // thread only if none was made.
  main_thread_ = std::this_thread::get_id();
  return success();
}

void TestPlatform::on_menu_activation(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

Result<void> TestPlatform::set_main_menu(const shell::MenuBar& menu) {
  std::lock_guard lock(mutex_);
  // Appended, not replaced, so menus() shows each menu in the order it was set.
  menus_.push_back(menu);
  changed_.notify_all();
  return success();
}

// Delivers Ready, then runs queued work until an exit request, then delivers Exit. If an exit
// request and a job A are queued in that order, the request is delivered, A is dropped, and the
// recorded events are Ready, ExitRequested, Exit.
int TestPlatform::run_event_loop(std::function<void(const shell::LoopEvent&)> on_event) {
  auto deliver = [&](shell::LoopEvent event) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the callback runs, so a test woken by wait_for_events may see an event
      // whose callback has not finished. The callback runs after the lock is released and may
      // therefore call the platform.
      events_.push_back(event);
      changed_.notify_all();
    }
    if (on_event) on_event(event);
  };

  {
    std::lock_guard lock(mutex_);
    if (!main_thread_) main_thread_ = std::this_thread::get_id();
    // Set before Ready is recorded: wait_until_running can return while events() is still empty.
    running_ = true;
    changed_.notify_all();
  }
  deliver({shell::LoopEventKind::Ready, {}, {}});

  bool stop = false;
  // Posted work raises its events through this function. It is called on the loop's thread, so
  // `stop` needs no lock; it captures locals by reference and must be cleared before this method
  // returns.
  on_event_ = [&](const shell::LoopEvent& event) {
    deliver(event);
    if (event.kind == shell::LoopEventKind::ExitRequested) stop = true;
  };
  while (!stop) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
      // Waking with an empty queue means `ended_` was set; work still queued at that moment is run
      // first.
      if (queue_.empty()) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }

  {
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_ = true;
    queue_.clear();  // work posted but never run is dropped, as when a real loop ends
    changed_.notify_all();
  }
  on_event_ = nullptr;
  deliver({shell::LoopEventKind::Exit, {}, {}});
  // The code given to post_exit_request appears only in the recorded event, not in this result.
  return 0;
}

// For callers that already hold `mutex_`, which post would lock a second time. Work posted before
// the loop starts waits in the queue. True means queued, not run: an exit request ahead of it
// still drops it.
bool TestPlatform::post_locked(std::function<void()> work) {
  if (ended_) return false;
  queue_.push_back(std::move(work));
  changed_.notify_all();
  return true;
}

bool TestPlatform::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  return post_locked(std::move(work));
}

bool TestPlatform::post_exit_request(std::optional<std::int32_t> code) {
  return post([this, code] {
    // `on_event_` is looked up when the work runs, not when it is posted, so a request made before
    // the loop starts still ends it, right after Ready.
    if (on_event_) on_event_({shell::LoopEventKind::ExitRequested, {}, code});
  });
}

bool TestPlatform::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool TestPlatform::is_main_thread() const {
  std::lock_guard lock(mutex_);
  // False for every caller until a main thread has been chosen.
  return main_thread_ && *main_thread_ == std::this_thread::get_id();
}

// --- Windows ---

Result<void> TestPlatform::create_window(shell::WindowRequest request) {
  std::lock_guard lock(mutex_);
  // A configured failure leaves no window record and stays in force until it is set to nullopt.
  if (create_window_failure_) return make_error(*create_window_failure_);
  windows_.push_back({std::move(request), true});
  changed_.notify_all();
  return success();
}

std::vector<std::string> TestPlatform::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  // Closed windows stay in `windows_` with `open` false, so windows() still returns them while
  // this list skips them.
  for (const auto& w : windows_)
    if (w.open) labels.push_back(w.request.settings.label);
  return labels;
}

std::vector<ScreenRect> TestPlatform::screens() const {
  std::lock_guard lock(mutex_);
  return screens_;
}

void TestPlatform::set_screens(std::vector<ScreenRect> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
}

Result<void> TestPlatform::place_window(const std::string& window_label, const WindowPlacement& place) {
  std::lock_guard lock(mutex_);
  // An unset `main_thread_` equals no thread id, so a call made before the loop is set up is
  // recorded as off the main thread. The label is not checked against the windows.
  calls_.push_back({"place_window", window_label, main_thread_ == std::this_thread::get_id()});
  placements_.emplace_back(window_label, place);
  changed_.notify_all();
  return success();
}

std::vector<std::pair<std::string, WindowPlacement>> TestPlatform::placements() const {
  std::lock_guard lock(mutex_);
  return placements_;
}

Result<void> TestPlatform::start_dragging(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"start_dragging", window_label, main_thread_ == std::this_thread::get_id()});
  changed_.notify_all();
  return success();
}

Result<void> TestPlatform::toggle_maximize(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"toggle_maximize", window_label, main_thread_ == std::this_thread::get_id()});
  changed_.notify_all();
  return success();
}

Result<void> TestPlatform::print(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"print", window_label, main_thread_ == std::this_thread::get_id()});
  changed_.notify_all();
  return success();
}

// --- Alerts ---

int TestPlatform::present_alert(AlertRecord record, std::function<void(int)> done) {
  // A set `done` marks a sheet, which returns kNoButton without waiting for an answer; an empty
  // one marks a blocking alert, which returns the button itself.
  record.thread = std::this_thread::get_id();
  std::function<int(const AlertRecord&)> answerer;
  std::optional<int> answer;
  auto pending = std::make_shared<PendingAlert>();
  pending->done = done;
  {
    std::lock_guard lock(mutex_);
    record.on_main_thread = main_thread_ == record.thread;
    alerts_.push_back(record);
    // The answerer goes before queued answers and leaves them in place. It is copied here and
    // called after the lock is released, so it may use the platform; alerts() already lists this
    // alert by then.
    if (alert_answerer_) {
      answerer = alert_answerer_;
    } else if (!alert_answers_.empty()) {
      answer = alert_answers_.front();
      alert_answers_.pop_front();
    } else {
      open_alerts_.push_back(pending);
    }
    changed_.notify_all();
  }
  if (answerer) answer = answerer(record);

  if (done) {  // a sheet: the answer comes later, through the loop
    // Posted rather than called, so that `done` runs on the loop's thread and not inside this
    // call. After the loop has ended the post is refused and `done` does not run.
    if (answer) post([done, button = *answer] { done(button); });
    return shell::kNoButton;
  }
  if (answer) return *answer;
  std::unique_lock lock(mutex_);
  // The destructor waits for this count to reach zero, so the platform's members outlast the wait
  // below.
  ++blocked_;
  // `changed_` announces many kinds of change, hence the check of this alert's own flag. A wait on
  // the loop's thread holds up all queued work until another thread answers.
  changed_.wait(lock, [&] { return pending->answered; });
  --blocked_;
  changed_.notify_all();
  return pending->button;
}

void TestPlatform::show_sheet_alert(const std::string& window_label, const shell::AlertSpec& alert,
                                    std::function<void(int)> done) {
  // present_alert would take an empty `done` for a blocking alert and hold the caller.
  if (!done) done = [](int) {};
  present_alert({alert, Presentation::Sheet, window_label, {}, false}, std::move(done));
}

int TestPlatform::run_modal_alert(const shell::AlertSpec& alert) {
  return present_alert({alert, Presentation::Modal, {}, {}, false}, nullptr);
}

int TestPlatform::show_system_alert(const shell::AlertSpec& alert) {
  return present_alert({alert, Presentation::System, {}, {}, false}, nullptr);
}

void TestPlatform::answer_alert(int button) {
  std::lock_guard lock(mutex_);
  // Open alerts are answered oldest first; with none open the answer is kept for a later one.
  // After answer_alert(1) and answer_alert(0) with nothing open, the next alert gets 1 and the one
  // after it 0.
  if (open_alerts_.empty()) {
    alert_answers_.push_back(button);
    return;
  }
  auto pending = open_alerts_.front();
  open_alerts_.pop_front();
  pending->answered = true;
  pending->button = button;
  // Only a sheet has a `done` to post; a blocked caller is woken by the notification below.
  if (pending->done) post_locked([done = pending->done, button] { done(button); });
  changed_.notify_all();
}

void TestPlatform::set_alert_answerer(std::function<int(const AlertRecord&)> answerer) {
  std::lock_guard lock(mutex_);
  // An empty function brings the queued answers back into use. Alerts that are already open stay
  // open.
  alert_answerer_ = std::move(answerer);
}

// --- File panels ---

void TestPlatform::present_panel(FilePanelRecord record, std::function<void(shell::FilePanelResult)> done,
                                 shell::FilePanelResult* blocking_result) {
  record.thread = std::this_thread::get_id();
  std::function<shell::FilePanelResult(const FilePanelRecord&)> answerer;
  // The outer optional says whether an answer exists at all, so an empty panel result still counts
  // as an answer.
  std::optional<shell::FilePanelResult> answer;
  auto pending = std::make_shared<PendingPanel>();
  pending->done = done;
  {
    std::lock_guard lock(mutex_);
    record.on_main_thread = main_thread_ == record.thread;
    panels_.push_back(record);
    if (panel_answerer_) {
      answerer = panel_answerer_;
    } else if (!panel_answers_.empty()) {
      answer = panel_answers_.front();
      panel_answers_.pop_front();
    } else {
      open_panels_.push_back(pending);
    }
    changed_.notify_all();
  }
  if (answerer) answer = answerer(record);

  if (done) {
    if (answer) post([done, result = *answer] { done(result); });
    return;
  }
  // Callers without `done` must pass a valid `blocking_result`; sheets pass nullptr and never
  // reach this point.
  if (answer) {
    *blocking_result = *answer;
    return;
  }
  std::unique_lock lock(mutex_);
  ++blocked_;
  changed_.wait(lock, [&] { return pending->answered; });
  --blocked_;
  changed_.notify_all();
  *blocking_result = pending->result;
}

void TestPlatform::show_sheet_file_panel(const std::string& window_label, const shell::FilePanelSpec& panel,
                                         std::function<void(shell::FilePanelResult)> done) {
  if (!done) done = [](shell::FilePanelResult) {};
  present_panel({panel, Presentation::Sheet, window_label, {}, false}, std::move(done), nullptr);
}

shell::FilePanelResult TestPlatform::run_modal_file_panel(const shell::FilePanelSpec& panel) {
  shell::FilePanelResult result;
  present_panel({panel, Presentation::Modal, {}, {}, false}, nullptr, &result);
  return result;
}

void TestPlatform::answer_file_panel(shell::FilePanelResult result) {
  std::lock_guard lock(mutex_);
  // Same order as for alerts, oldest first, but with queues of its own: an answer given here never
  // settles an alert.
  if (open_panels_.empty()) {
    panel_answers_.push_back(std::move(result));
    return;
  }
  auto pending = open_panels_.front();
  open_panels_.pop_front();
  pending->answered = true;
  pending->result = result;
  if (pending->done) post_locked([done = pending->done, result] { done(result); });
  changed_.notify_all();
}

void TestPlatform::set_file_panel_answerer(
    std::function<shell::FilePanelResult(const FilePanelRecord&)> answerer) {
  std::lock_guard lock(mutex_);
  panel_answerer_ = std::move(answerer);
}

// --- Processes ---

Result<ChildProcess> TestPlatform::start_privileged(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  privileged_commands_.push_back(argv);
  changed_.notify_all();
  // Nothing is started: the command is recorded and the caller gets a permission error.
  return make_error("no administrator prompt in this test", ErrorKind::Permission);
}

// --- The network ---

Result<std::vector<std::string>> TestPlatform::proxies_for(const std::string& url) {
  // Asked before locking, because is_main_thread takes `mutex_` itself.
  const bool on_main = is_main_thread();
  std::lock_guard lock(mutex_);
  proxy_lookups_.push_back({url, on_main});
  changed_.notify_all();
  return proxies_;
}

bool TestPlatform::network_metered() {
  std::lock_guard lock(mutex_);
  return metered_;
}

void TestPlatform::set_network_metered(bool metered) {
  std::lock_guard lock(mutex_);
  metered_ = metered;
}

void TestPlatform::set_proxies(Result<std::vector<std::string>> proxies) {
  std::lock_guard lock(mutex_);
  proxies_ = std::move(proxies);
}

std::vector<TestPlatform::ProxyLookupRecord> TestPlatform::proxy_lookups() const {
  std::lock_guard lock(mutex_);
  return proxy_lookups_;
}

void TestPlatform::show_progress(const shell::ProgressSpec& progress) {
  std::lock_guard lock(mutex_);
  progress_.emplace_back(progress);
  changed_.notify_all();
}

void TestPlatform::close_progress() {
  std::lock_guard lock(mutex_);
  // An empty entry marks a close, so show, show, close reads back as two specs followed by
  // nullopt.
  progress_.emplace_back(std::nullopt);
  changed_.notify_all();
}

std::optional<int> TestPlatform::single_instance_owner(const std::string&) {
  std::lock_guard lock(mutex_);
  return instance_owner_;
}

void TestPlatform::set_single_instance_owner(std::optional<int> pid) {
  std::lock_guard lock(mutex_);
  instance_owner_ = pid;
}

bool TestPlatform::claim_single_instance(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  // Claim, suspend, resume and release share one list, which lets a test check their order.
  // Claiming does not change the configured answer, so a second claim gets the same result.
  instance_calls_.push_back("claim " + identifier);
  return single_instance_free_;
}

void TestPlatform::suspend_windows() {
  std::lock_guard lock(mutex_);
  instance_calls_.push_back("suspend");
}

void TestPlatform::resume_windows() {
  std::lock_guard lock(mutex_);
  instance_calls_.push_back("resume");
}

void TestPlatform::release_single_instance() {
  std::lock_guard lock(mutex_);
  instance_calls_.push_back("release");
}

void TestPlatform::set_single_instance_free(bool free) {
  std::lock_guard lock(mutex_);
  single_instance_free_ = free;
}

std::vector<std::optional<shell::ProgressSpec>> TestPlatform::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::vector<std::string> TestPlatform::instance_calls() const {
  std::lock_guard lock(mutex_);
  return instance_calls_;
}

void TestPlatform::set_create_window_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  create_window_failure_ = std::move(error);
}

// --- Simulations ---

bool TestPlatform::simulate_placement(const std::string& window_label, const WindowPlacement& now) {
  return post([this, window_label, now] {
    // Copied out under the lock and called without it, so the listener may call back into the
    // platform. If several open windows share the label, the last one's listener is used.
    std::function<void(const WindowPlacement&)> listener;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : windows_)
        if (w.open && w.request.settings.label == window_label) listener = w.request.on_placement_changed;
    }
    if (listener) listener(now);
  });
}

bool TestPlatform::simulate_close(const std::string& window_label) {
  return post([this, window_label] {
    // Sent even when no open window has this label, and the window closes whatever the handler
    // does. Destroyed follows only if a window was really closed.
    if (on_event_) on_event_({shell::LoopEventKind::CloseRequested, window_label, {}});
    bool destroyed = false;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : windows_)
        if (w.open && w.request.settings.label == window_label) {
          // Marked closed before Destroyed is raised, so a handler that reads window_labels() no
          // longer finds this window.
          w.open = false;
          destroyed = true;
          break;
        }
    }
    if (destroyed && on_event_) on_event_({shell::LoopEventKind::Destroyed, window_label, {}});
  });
}

bool TestPlatform::simulate_menu_activation(const std::string& id) {
  return post([this, id] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      // Read when the work runs, so a handler installed after the simulation was posted is still
      // used.
      handler = menu_handler_;
    }
    if (handler) handler(id);
  });
}

bool TestPlatform::simulate_page_call(const std::string& window_label, shell::PageCall call,
                                      shell::PageReplyFn reply) {
  // `mutable` lets the call and the reply be moved on to the handler. Without a matching open
  // window or a handler, `reply` is not called.
  return post([this, window_label, call = std::move(call), reply = std::move(reply)]() mutable {
    shell::PageCallHandler handler;
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : windows_)
        if (w.open && w.request.settings.label == window_label) handler = w.request.on_page_call;
    }
    if (handler) handler(std::move(call), std::move(reply));
  });
}

bool TestPlatform::run_on_main(std::function<void()> work, std::chrono::milliseconds timeout) {
  // Run directly: waiting here for posted work would block the very thread that has to run it.
  if (is_main_thread()) {
    work();
    return true;
  }
  // Shared with the posted work, which may finish after this call has timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([work = std::move(work), done] {
        work();
        done->set_value();
      }))
    return false;
  // False means not finished in time; the work may still run later, so whatever it captures by
  // reference must live long enough.
  return finished.wait_for(timeout) == std::future_status::ready;
}

// --- Waiting ---

bool TestPlatform::wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& ready) const {
  std::unique_lock lock(mutex_);
  // `ready` is checked with `mutex_` held, so it must read fields directly and not call the
  // locking accessors.
  return changed_.wait_for(lock, timeout, ready);
}

bool TestPlatform::wait_for_alerts(std::size_t count, std::chrono::milliseconds timeout) const {
  // Counts all alerts presented so far, answered or not: after two earlier alerts, waiting for one
  // more takes a count of 3.
  return wait_for(timeout, [&] { return alerts_.size() >= count; });
}

bool TestPlatform::wait_for_file_panels(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(timeout, [&] { return panels_.size() >= count; });
}

bool TestPlatform::wait_until_running(std::chrono::milliseconds timeout) const {
  return wait_for(timeout, [&] { return running_; });
}

bool TestPlatform::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(timeout, [&] { return events_.size() >= count; });
}


// --- Records ---

std::vector<shell::LoopEvent> TestPlatform::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<AlertRecord> TestPlatform::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}
std::vector<FilePanelRecord> TestPlatform::file_panels() const {
  std::lock_guard lock(mutex_);
  return panels_;
}
std::vector<WindowRecord> TestPlatform::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}
std::vector<shell::MenuBar> TestPlatform::menus() const {
  std::lock_guard lock(mutex_);
  return menus_;
}
std::vector<std::vector<std::string>> TestPlatform::privileged_commands() const {
  std::lock_guard lock(mutex_);
  return privileged_commands_;
}
std::vector<CallRecord> TestPlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
bool TestPlatform::has_menu_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(menu_handler_);
}
std::optional<std::thread::id> TestPlatform::main_thread() const {
  std::lock_guard lock(mutex_);
  return main_thread_;
}
std::size_t TestPlatform::open_alerts() const {
  std::lock_guard lock(mutex_);
  // Counts sheets and blocking alerts that still lack an answer; those answered by script never
  // enter this list.
  return open_alerts_.size();
}

}  // namespace korvanta::testing
