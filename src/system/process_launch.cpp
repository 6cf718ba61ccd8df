/*
 * Starts a program in a session of its own and follows processes by pid. launch_detached builds
 * the argument and environment arrays, sets the child's signal state and returns its pid. watch
 * then looks at exit, deadline, stop callback and ready pipe, in that order, until one of them
 * decides. process_alive also answers for a process that is not a child of this one.
 */
#include "system/process_launch.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "system/system_error.h"

extern char** environ;

namespace korvanta::system {

Result<pid_t> launch_detached(const std::string& path, const std::vector<std::string>& args,
                              const LaunchOptions& options) {
  // A C string ends at its first NUL, so one inside the path or an argument would silently cut it
  // short.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  // Both arrays hold pointers into the caller's strings and environ, not copies, so those must
  // stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return os_error(EINVAL);
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const auto& e : options.extra_environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return os_error(rc);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Duplicating a descriptor onto itself lifts its close-on-exec for the child alone.
  if (options.inherited_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.inherited_fd, options.inherited_fd);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec and a blocked one stays blocked; without both
  // resets the child would inherit this process's choices.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only through their flags; SETSID takes the child out
  // of this terminal's session.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // glibc reports a failed exec (ENOENT, EACCES, ENOEXEC) here rather than in the child.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  if (options.reap) {
    try {
      // The thread takes the exit status. watch collects it with waitpid as well, so it can report
      // an exit only for a child launched without `reap`.
      std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
      // Without a reaper the finished child lingers as a zombie until this process ends; harmless.
    }
  }
  return pid;
}

WatchOutcome watch(pid_t pid, int ready_fd, std::chrono::milliseconds limit, const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  bool pipe_open = ready_fd >= 0;
  for (;;) {
    int status = 0;
    // Looked at first, so a child that has ended is reported as ended even at the deadline or with
    // a byte still in the pipe.
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFSIGNALED(status)) return {WatchOutcome::Kind::Signalled, WTERMSIG(status)};
      return {WatchOutcome::Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
    }
    const auto now = Clock::now();
    if (now >= deadline) return {WatchOutcome::Kind::StillRunning, 0};
    if (stop && stop()) return {WatchOutcome::Kind::Interrupted, 0};
    // At most 50 ms, since neither the child's exit nor `stop` wakes the wait. The added 1 makes
    // up for the cast rounding down: 0.4 ms left waits 1 ms, not 0.
    const int wait_ms = static_cast<int>(
        std::min<long long>(50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    if (!pipe_open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      continue;
    }
    pollfd fd{ready_fd, POLLIN, 0};
    if (poll(&fd, 1, wait_ms) > 0) {
      char byte;
      const ssize_t n = read(ready_fd, &byte, 1);
      if (n == 1) return {WatchOutcome::Kind::Ready, 0};
      // From here on the loop sleeps instead: poll would return at once on a closed pipe, round
      // after round.
      if (n == 0) pipe_open = false;  // closed without a word: its end tells
    }
  }
}

bool process_alive(pid_t pid) {
  // kill reads 0 and negative numbers as process groups, not as one process.
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return errno == EPERM;  // EPERM: it runs, as another user
  // A zombie has ended; its state letter says so.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return true;  // no /proc: kill's word stands
  char buffer[512];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // The command name in parentheses may hold a ")" itself, so the last one counts: in "7 (a) b) Z
  // 1" the state stands two characters after it. A line too short to hold a state counts as alive.
  const char* close_paren = std::strrchr(buffer, ')');
  return close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] != 'Z';
}

}  // namespace korvanta::system
