// The program's side of the administrator path when the prompt ends without starting the step: the person
// cancelled, or may not act as the administrator. The prompt here is a real program that ends with the
// status pkexec ends with then, started with pipes as the backend starts pkexec. (The real program behind
// a stand-in pkexec: tests/e2e/privileged_test.py.)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "install_fixtures.h"
#include "updater/privileged/session.h"

extern char** environ;

namespace korvanta::updater {
namespace {

// A prompt that ends at once with `status`, its standard input and output on pipes of ours.
Result<ChildProcess> prompt_ending_with(int status) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return make_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const std::string script = "exit " + std::to_string(status);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (rc != 0) return make_error("cannot start the prompt");
  return ChildProcess{pid, to_child[1], from_child[0]};
}

TEST(PrivilegedSession, APromptCancelledRefusedOrFailedReadsAsTheMoveThatFailedAndKeepsItsKind) {
  testing::ScratchDir scratch;
  const auto archive = scratch / "update.tar.gz";
  testing::write_file(archive, testing::random_bytes(256 * 1024, 7));  // more than a pipe holds
  struct Case {
    const char* what;
    int status;
    ErrorKind kind;
  };
  const Case cases[] = {{"cancelled", 126, ErrorKind::Cancelled},
                        {"not allowed to act as the administrator", 127, ErrorKind::Permission},
                        {"the prompt failed otherwise", 1, ErrorKind::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> started;
    auto session = PrivilegedSession::install(
        [&](const std::vector<std::string>& argv) {
          started = argv;
          return prompt_ending_with(c.status);
        },
        "/Applications/Korvanta.app/Contents/MacOS/korvanta", "signature", archive, {});
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message, "Failed to move the new app into place");
    EXPECT_EQ(session.error().kind, c.kind);
    EXPECT_EQ(started, (std::vector<std::string>{"/Applications/Korvanta.app/Contents/MacOS/korvanta",
                                                 "--korvanta-install-as-administrator"}));
  }
}

}  // namespace
}  // namespace korvanta::updater
