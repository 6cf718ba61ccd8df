#pragma once
// The install driver (install_driver.cpp) run as a process of its own, for the tests that stop it, kill
// it, cut the power under it or run it as another user.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_paths.h"

namespace korvanta::testing {

// The driver, started with its standard output on a pipe; `as_user` runs it as that user.
class Driver {
 public:
  Driver(const std::vector<std::string>& args, const std::optional<std::pair<uid_t, gid_t>>& as_user,
         const std::filesystem::path& tmpdir, const std::filesystem::path& program = INSTALL_DRIVER) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      if (as_user) {
        if (setgroups(0, nullptr) != 0 || setgid(as_user->second) != 0 || setuid(as_user->first) != 0) _exit(126);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~Driver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  // Reads lines until `line` arrives (true) or the output ends (false).
  bool wait_for(const std::string& line) {
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, out_)) {
      std::string got(buffer);
      if (!got.empty() && got.back() == '\n') got.pop_back();
      output_ += got + "\n";
      if (got == line) return true;
    }
    return false;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int finish() {
    while (wait_for("\x01")) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string output_;
};

}  // namespace korvanta::testing
