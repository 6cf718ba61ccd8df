// The GTK main loop: creating and running it, ending it, and posting work to the main thread.

#include <glib-unix.h>
#include <signal.h>

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {
namespace {

using Work = std::function<void()>;

gboolean run_work_once(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

bool LoopGate::post(Work work, gint priority) {
  std::lock_guard lock(mutex);
  if (!accepting) return false;
  g_idle_add_full(priority, run_work_once, new Work(std::move(work)), delete_work);
  return true;
}

GtkPlatform::GtkPlatform() : gate_(std::make_shared<LoopGate>()) {}

GtkPlatform::~GtkPlatform() {
  std::lock_guard lock(gate_->mutex);
  gate_->accepting = false;
}

Result<void> GtkPlatform::create_event_loop() {
  if (created_) return make_error("the event loop already exists");
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");
  // Windows get the program's name as their X11 class as it is, not with a capital first letter, the
  // same name GTK gives Wayland as the application id: one StartupWMClass matches them on either.
  if (const char* name = g_get_prgname()) gdk_set_program_class(name);
  {
    std::lock_guard lock(main_mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  created_ = true;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->accepting = true;
  }
  // Session end and termination requests (the stand-ins for will-terminate) take the exit path.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &GtkPlatform::on_unix_signal, this);
  return success();
}

int GtkPlatform::run_event_loop(std::function<void(const LoopEvent&)> on_event) {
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
    gate_->accepting = false;
  }
  running_ = false;
  deliver({LoopEventKind::Exit, {}, std::nullopt});
  on_event_ = nullptr;
  return 0;
}

bool GtkPlatform::post(std::function<void()> work) { return gate_->post(std::move(work)); }

bool GtkPlatform::post_at(std::function<void()> work, gint priority) { return gate_->post(std::move(work), priority); }

bool GtkPlatform::post_exit_request(std::optional<std::int32_t> code) {
  return gate_->post([this, code] { request_exit(code); });
}

bool GtkPlatform::is_running() const { return running_; }

bool GtkPlatform::is_main_thread() const {
  std::lock_guard lock(main_mutex_);
  return created_ && main_thread_ == std::this_thread::get_id();
}

void GtkPlatform::deliver(const LoopEvent& event) {
  if (on_event_) on_event_(event);
}

void GtkPlatform::request_exit(std::optional<std::int32_t> code) {
  if (!running_ || exiting_) return;
  for (auto& w : windows_) w->place.report_pending();
  deliver({LoopEventKind::ExitRequested, {}, code});
  // The shell never vetoes: the loop ends.
  exiting_ = true;
  gtk_main_quit();
}

gboolean GtkPlatform::on_unix_signal(gpointer data) {
  static_cast<GtkPlatform*>(data)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

}  // namespace korvanta::shell::gtk

namespace korvanta::shell {

std::unique_ptr<Platform> make_platform() { return std::make_unique<gtk::GtkPlatform>(); }

}  // namespace korvanta::shell
