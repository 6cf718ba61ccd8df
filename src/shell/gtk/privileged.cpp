// The administrator prompt: pkexec stands in for the macOS one. It asks through the session's polkit
// agent and runs the program as root, with its standard input and output on our pipes. pkexec is started
// by its absolute path (a build setting), never looked up through the user's PATH; it ends with 126 when
// the person cancels and 127 when they may not run the program as root.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "config/build_settings.h"
#include "shell/gtk/gtk_platform.h"
#include "system/system_error.h"

extern char** environ;

namespace korvanta::shell::gtk {

Result<ChildProcess> GtkPlatform::start_privileged(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("no program to run as the administrator");
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return system::os_error(errno);
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    const int err = errno;
    close(to_child[0]);
    close(to_child[1]);
    return system::os_error(err);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<char*> args;
  args.push_back(const_cast<char*>(build_settings::kPkexecPath));
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, build_settings::kPkexecPath, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);  // the child's ends, now its own
  close(from_child[1]);
  if (rc != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return system::os_error(rc);
  }
  return ChildProcess{pid, to_child[1], from_child[0]};
}

}  // namespace korvanta::shell::gtk
