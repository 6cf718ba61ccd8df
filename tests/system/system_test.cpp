// The operating-system wrappers for real: starting a program detached, locks, swapping directories.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "system/directory_swap.h"
#include "system/file_lock.h"
#include "system/process_launch.h"
#include "system/startable_program.h"
#include "support/scratch.h"
#include "support/wait.h"

namespace korvanta::system {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::wait_until;

TEST(LaunchDetached, ArgumentsArriveByteForByte) {
  testing::ScratchDir dir("korvanta-system");
  fs::path out = dir.path() / "args";
  std::vector<std::string> args = {"-c", R"(for a in "$@"; do printf '%s\0' "$a"; done > "$0.tmp" && mv "$0.tmp" "$0")",
                                   out.string(), std::string("caf\xe9 \xff\xfe"), "", "two words", "-n"};
  auto pid = launch_detached("/bin/sh", args);
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  EXPECT_GT(*pid, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
  std::string expected;
  for (std::size_t i = 3; i < args.size(); ++i) expected += args[i] + '\0';
  EXPECT_EQ(read_file(out), expected);
}

TEST(LaunchDetached, AProgramThatCannotStartFailsWithTheSystemsText) {
  testing::ScratchDir dir("korvanta-system");
  std::ofstream(dir.path() / "not-a-program") << "\x7f" "ELF but not really";
  chmod((dir.path() / "not-a-program").c_str(), 0755);
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  chmod((dir.path() / "not-executable").c_str(), 0644);
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir.path() / "missing", "No such file or directory (os error 2)"},
      {dir.path() / "not-a-program", "Exec format error (os error 8)"},
      {dir.path() / "not-executable", "Permission denied (os error 13)"},  // not even root runs it
  };
  for (const auto& c : cases) {
    auto pid = launch_detached(c.path.string(), {});
    ASSERT_FALSE(pid.ok()) << c.path;
    EXPECT_EQ(pid.error().message, c.error) << c.path;
  }
}

// The first bytes of a file as the kernel reads them: an ELF file of this machine (this test program's own
// header, changed one field at a time for the others), a "#!" line naming an interpreter that is there, and
// nothing else.
TEST(StartableProgram, IsAnElfFileOfThisMachineOrAScriptOfAnInterpreterThatIsHere) {
  testing::ScratchDir dir("korvanta-system");
  std::string elf(64, '\0');
  std::ifstream("/proc/self/exe", std::ios::binary).read(elf.data(), 64);
  const bool big_endian = elf[5] == 2;
  const auto with = [&](std::size_t at, char value) {
    std::string changed = elf;
    changed[at] = value;
    return changed;
  };
  const std::size_t machine_low = big_endian ? 19 : 18;
  const std::string foreign = "it is an ELF file for another machine (";
  const struct {
    const char* what;
    std::string bytes;
    std::string refusal;  // the start of the text; empty: startable
  } cases[] = {
      {"this machine's ELF header", elf, ""},
      {"a shell script", "#!/bin/sh\necho hi\n", ""},
      {"blanks and an argument", "#! \t/bin/sh -e\n", ""},
      {"through env", "#!/usr/bin/env sh\n", ""},
      {"a #! line the file ends in", "#!/bin/sh", ""},
      {"another architecture", with(machine_low, static_cast<char>(elf[machine_low] ^ 0x7f)), foreign},
      {"another class", with(4, elf[4] == 2 ? 1 : 2), foreign},
      {"another byte order", with(5, big_endian ? 1 : 2), foreign},
      {"an ELF header cut short", elf.substr(0, 12), "it is an ELF file cut short"},
      {"a 64-bit Mach-O", std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8), "it is a Mach-O file, a program for macOS"},
      {"a universal Mach-O", std::string("\xca\xfe\xba\xbe\x00\x00\x00\x02", 8), "it is a Mach-O file, a program for macOS"},
      {"no interpreter", "#!\necho hi\n", "its #! line names no interpreter"},
      {"an interpreter that is not there", "#!/usr/lib/korvanta-no-such/ruby\n",
       "its #! line names /usr/lib/korvanta-no-such/ruby, which is no program here"},
      {"an interpreter by a relative path", "#!sh\n", "its #! line names sh, which is no program here"},
      {"a file that is no program as interpreter", "#!/etc/passwd\n", "its #! line names /etc/passwd, which is no program here"},
      {"a folder as interpreter", "#!/usr/bin\n", "its #! line names /usr/bin, which is no program here"},
      {"a #! line longer than the system reads", "#!/" + std::string(300, 'a') + "\n",
       "its #! line is longer than the system reads of it"},
      {"text", "echo hi\n", "it is neither an ELF file nor a script with a #! line"},
      {"an empty file", "", "it is neither an ELF file nor a script with a #! line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "program";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    auto checked = check_startable_program(file);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message.substr(0, c.refusal.size()), c.refusal) << checked.error().message;
    }
  }

  // Not followed, not waited on: a link to a program, a folder, a FIFO.
  fs::create_symlink("/bin/sh", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0755), 0);
  EXPECT_EQ(check_startable_program(dir.path() / "link").error().message, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(check_startable_program(dir.path() / "folder").error().message, "it is not a regular file");
  EXPECT_EQ(check_startable_program(dir.path() / "fifo").error().message, "it is not a regular file");
}

TEST(FileLock, IsExclusiveAndNotInheritedByStartedPrograms) {
  testing::ScratchDir dir("korvanta-system");
  pid_t child = 0;
  {
    auto held = FileLock::try_acquire(dir.path());
    ASSERT_TRUE(held.ok()) << held.error().message;
    auto second = FileLock::try_acquire(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(second.error().kind, ErrorKind::Busy);
    // A program started while the lock is held ...
    auto started = launch_detached("/bin/sleep", {"30"});
    ASSERT_TRUE(started.ok());
    child = *started;
  }
  // ... does not hold it once this process has let go.
  auto again = FileLock::try_acquire(dir.path());
  EXPECT_TRUE(again.ok()) << again.error().message;
  kill(child, SIGKILL);
}

TEST(FileLock, AnOwnLockFileIsOnlyEverThisUsersAndWaitsWithALimit) {
  testing::ScratchDir dir("korvanta-system");
  const fs::path lock = dir.path() / "update.lock";
  {
    auto held = FileLock::acquire_own_lock_file(lock, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.error().message;
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Another holder: the wait ends at its limit, as a busy lock.
    auto waited = FileLock::acquire_own_lock_file(lock, std::chrono::milliseconds(200));
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().kind, ErrorKind::Busy);
  }
  EXPECT_TRUE(FileLock::acquire_own_lock_file(lock, std::chrono::milliseconds(0)).ok());

  // Anything that someone else could open, or that is not a plain file of this user's, is refused.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"readable by others", [](const fs::path& p) { std::ofstream(p).put('x'); fs::permissions(p, fs::perms(0644)); }},
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "elsewhere", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / c.what;
    c.make(p);
    auto refused = FileLock::acquire_own_lock_file(p, std::chrono::milliseconds(0));
    EXPECT_FALSE(refused.ok()) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere")) << c.what << ": a link was followed";
  }
}

TEST(DirectorySwap, ExchangesTwoFoldersInOneStep) {
  testing::ScratchDir dir("korvanta-system");
  fs::create_directories(dir.path() / "a/x");
  fs::create_directories(dir.path() / "b/y");
  ASSERT_EQ(exchange_paths(dir.path() / "a", dir.path() / "b"), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "a/y"));
  EXPECT_TRUE(fs::exists(dir.path() / "b/x"));
  EXPECT_EQ(exchange_paths(dir.path() / "a", dir.path() / "missing"), ENOENT);
  EXPECT_TRUE(exchange_unsupported(EINVAL));
  EXPECT_FALSE(exchange_unsupported(EACCES));
}

// A child started unreaped, with the writing end of a pipe under the number an extra variable names.
struct Watched {
  pid_t pid = -1;
  int ready = -1;
};

Watched start_watched(const std::string& script) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  LaunchOptions options;
  options.extra_environment = {"READY_FD=" + std::to_string(ends[1])};
  options.inherited_fd = ends[1];
  options.reap = false;
  auto pid = launch_detached("/bin/sh", {"-c", script}, options);
  close(ends[1]);
  EXPECT_TRUE(pid.ok()) << pid.error().message;
  return {pid.ok() ? *pid : -1, ends[0]};
}

TEST(Watch, TellsReadyFromEndedFromStillRunning) {
  using K = WatchOutcome::Kind;
  const struct {
    const char* script;
    K kind;
    int code;
  } cases[] = {
      {"printf x >&$READY_FD; exec sleep 600", K::Ready, 0},  // says it is ready through the inherited descriptor
      {"exit 1", K::Exited, 1},
      {"exit 0", K::Exited, 0},
      {"kill -9 $$", K::Signalled, 9},
      {"exec sleep 600", K::StillRunning, 0},  // never says a word: the limit decides
      {"exec 3>&-; eval \"exec $READY_FD>&-\"; sleep 0.2; exit 3", K::Exited, 3},  // closes it, then ends
  };
  for (const auto& c : cases) {
    Watched child = start_watched(c.script);
    // What the child does decides; the limit only bounds the wait, except for the one that never says
    // a word, which the limit alone ends.
    const auto limit = c.kind == K::StillRunning ? std::chrono::milliseconds(1500) : testing::kPatience;
    const auto outcome = watch(child.pid, child.ready, limit);
    EXPECT_EQ(outcome.kind, c.kind) << c.script;
    EXPECT_EQ(outcome.code, c.code) << c.script;
    close(child.ready);
    kill(-child.pid, SIGKILL);  // its session's group: the shell and anything it started
    waitpid(child.pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace korvanta::system
