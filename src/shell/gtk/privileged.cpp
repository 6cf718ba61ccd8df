// The administrator prompt: pkexec stands in for the macOS one. It asks through the session's polkit
// agent and runs the argument vector as root.

#include <sys/wait.h>

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {

void GtkPlatform::run_privileged(const std::vector<std::string>& argv, std::function<void(Result<void>)> done) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>("pkexec"));
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (argv.empty() ||
      !g_spawn_async(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    std::string text = error ? error->message : "cannot start pkexec";
    if (error) g_error_free(error);
    gate_->post([done, text] { done(make_error(text)); });
    return;
  }
  auto* cb = new std::function<void(Result<void>)>(std::move(done));
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      +[](GPid child, gint status, gpointer data) {
        auto& fn = *static_cast<std::function<void(Result<void>)>*>(data);
        g_spawn_close_pid(child);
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

}  // namespace korvanta::shell::gtk
