// Running the administrator statement with the system's prompt, and starting programs detached.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "shell/gtk/admin_statement.h"
#include "shell/gtk/gtk_platform.h"

// Starts other programs in two ways, neither of which waits for the program to end. The
// administrator path parses the statement into a shell command, runs it under pkexec and reports
// through `done`: a failure to start is posted through the gate, an exit status comes from a child
// watch. The detached path spawns a program in its own session and answers only whether it
// started, while a thread collects its exit.
extern char** environ;

namespace korvanta::shell::gtk {

void GtkPlatform::run_admin_statement(const std::string& statement, std::function<void(Result<void>)> done) {
  auto command = gtk::parse_admin_statement(statement);
  if (!command) {
    gate_->post([done] { done(make_error("unsupported administrator statement")); });
    return;
  }
  const char* argv[] = {"pkexec", "/bin/sh", "-c", command->c_str(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for the child watch below; without it GLib
  // would reap the child itself.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid, &error)) {
    std::string text = error ? error->message : "cannot start pkexec";
    if (error) g_error_free(error);
    gate_->post([done, text] { done(make_error(text)); });
    return;
  }
  // The callback must outlive this call, so it moves to the heap; the watch's destroy notify
  // deletes it after the watch has fired.
  auto* cb = new std::function<void(Result<void>)>(std::move(done));
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      +[](GPid child, gint status, gpointer data) {
        auto& fn = *static_cast<std::function<void(Result<void>)>*>(data);
        g_spawn_close_pid(child);
        // `status` is a raw wait status: exit code 3 arrives as 768, so WEXITSTATUS counts only
        // once WIFEXITED holds. Death by a signal reaches the last branch.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          fn(success());
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
          fn(make_error("User canceled."));
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
          fn(make_error("not authorised to run the command as administrator"));
        } else if (WIFEXITED(status)) {
          fn(make_error("the administrator command failed with exit status " + std::to_string(WEXITSTATUS(status))));
        } else {
          fn(make_error("the administrator command was ended by a signal"));
        }
      },
      cb, +[](gpointer data) { delete static_cast<std::function<void(Result<void>)>*>(data); });
}

bool GtkPlatform::launch_detached(const std::string& path, const std::vector<std::string>& args) {
  // Arguments go through as bytes; only an embedded NUL cannot be passed to a program.
  if (path.find('\0') != std::string::npos) return false;
  // Holds pointers into `path` and `args`, so neither may change before the spawn.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return false;
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, defaults;
  // Blocked and ignored signals survive exec: the empty mask and the default actions keep this
  // process's choices, such as an ignored SIGPIPE, out of the new program.
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Not waited for by the caller; a detached reaper keeps it from lingering as a zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace korvanta::shell::gtk
