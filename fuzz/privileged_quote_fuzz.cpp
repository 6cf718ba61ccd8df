// A path in the privileged command: quoted as one shell word (shell_quote) and inside the macOS
// administrator statement (macos_admin_statement), each must reach a real /bin/sh as exactly the bytes
// it was. The shell runs `printf %s <word>`; its output is compared byte for byte. The statement's
// AppleScript string literal is read back here first: it may hold no bare double quote, and only the
// escapes \\ and \" are written.
//
// Paths cannot hold a NUL byte; inputs with one are skipped.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updater/privileged_command.h"

extern char** environ;

using namespace korvanta;

namespace {

// Runs /bin/sh -c <script> and returns what it printed.
std::string shell_output(const std::string& script) {
  int out[2];
  FUZZ_CHECK(pipe(out) == 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                             nullptr};
  pid_t pid;
  FUZZ_CHECK(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ) == 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string printed;
  char buffer[4096];
  ssize_t n;
  // libFuzzer's timer signal interrupts blocking calls now and then.
  while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  FUZZ_CHECK(waited == pid);
  FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return printed;
}

// The text of an AppleScript statement `do shell script "<literal>" with administrator privileges`.
std::string applescript_literal(const std::string& statement) {
  const std::string head = "do shell script \"", tail = "\" with administrator privileges";
  FUZZ_CHECK(statement.rfind(head, 0) == 0);
  FUZZ_CHECK(statement.size() >= head.size() + tail.size());
  FUZZ_CHECK(statement.compare(statement.size() - tail.size(), tail.size(), tail) == 0);
  const std::string literal = statement.substr(head.size(), statement.size() - head.size() - tail.size());
  std::string text;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    FUZZ_CHECK(literal[i] != '"');  // it would end the literal early
    if (literal[i] == '\\') {
      FUZZ_CHECK(i + 1 < literal.size() && (literal[i + 1] == '\\' || literal[i + 1] == '"'));
      ++i;
    }
    text += literal[i];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(fuzz::as_text(data, size));
  if (path.find('\0') != std::string::npos) return 0;

  const std::string word = updater::shell_quote(path);
  FUZZ_CHECK(shell_output("printf %s " + word) == path);

  const std::string command = applescript_literal(updater::macos_admin_statement({"printf", "%s", path}));
  FUZZ_CHECK(shell_output(command) == path);
  return 0;
}
