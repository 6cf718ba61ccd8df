// Installing a verified archive over a bundle on disk: the atomic swap, the two-rename path with its
// restore, the checks that keep an unstartable bundle out, the administrator path (its argument vector
// run for real as root, in place of the prompt), the working folders and their clean-up, and rolling an
// installation back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "install_fixtures.h"
#include "updater/installer.h"
#include "updater/privileged_command.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using testing::ScratchDir;
using testing::snapshot;
using testing::TarEntry;

constexpr const char* kNewExecutable = "#!/bin/sh\necho new\n";

// Runs a privileged argument vector as this (root) process, as the platform does after the prompt: the
// last operand of an install, the process whose end releases the kept old bundle, is replaced by a
// process the test controls; `path_prefix` goes in front of PATH when given.
struct RootRunner {
  std::string path_prefix;
  pid_t watcher = 0;
  std::vector<std::vector<std::string>>* seen = nullptr;

  Result<void> operator()(const std::vector<std::string>& argv) const {
    if (seen) seen->push_back(argv);
    std::vector<std::string> command = argv;
    if (watcher != 0 && command.size() > 3 && command[3] == "korvanta-install") command.back() = std::to_string(watcher);
    if (!path_prefix.empty()) command.insert(command.begin(), {"env", "PATH=" + path_prefix + ":" + std::getenv("PATH")});
    if (testing::run_program(command) != 0) return make_error("the command failed");
    return success();
  }
};

// A process that stands for the old program while the kept old bundle must stay.
class Watcher {
 public:
  Watcher() {
    pid_ = fork();
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Watcher() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    make_old_bundle(bundle_);
    old_ = snapshot(bundle_);
    archive_ = testing::pack_sample_bundle(scratch_ / "build", "Korvanta.app");
  }
  void TearDown() override {
    if (expect_clean_) {
      EXPECT_TRUE(testing::is_empty_dir(tmp_)) << "a working folder was left in TMPDIR";
      EXPECT_EQ(names_in(bundle_.parent_path()), std::vector<std::string>{bundle_.filename()})
          << "something was left beside the bundle";
    }
  }

  static void make_old_bundle(const fs::path& at) {
    testing::write_file(at / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    testing::write_file(at / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    testing::write_file(at / "Contents/old-only.txt", "only in 0.2.1");
    chmod((at / "Contents/MacOS/korvanta").c_str(), 0755);
  }

  void expect_new_bundle(const fs::path& at) const {
    EXPECT_EQ(testing::read_file(at / "Contents/MacOS/korvanta"), kNewExecutable);
    EXPECT_EQ(testing::mode_of(at / "Contents/MacOS/korvanta"), 0755u);
    EXPECT_FALSE(fs::exists(at / "Contents/old-only.txt"));
    EXPECT_EQ(testing::mode_of(at), 0751u);
  }

  void expect_old_bundle() const { EXPECT_EQ(snapshot(bundle_), old_); }

  // Installs `archive` over `location` the way the installer does once the download has been verified.
  static Result<Installation> install(const std::string& archive, const fs::path& location,
                                      const PrivilegedRunner& privileged,
                                      const ReplaceOperations& ops = ReplaceOperations::system(),
                                      const StepCallback& on_step = {}) {
    auto folder = WorkingFolder::create(location);
    if (!folder) return folder.error();
    testing::write_file(folder->archive(), archive);
    InstallHooks hooks;
    hooks.privileged = privileged;
    hooks.ops = ops;
    hooks.on_step = on_step;
    return install_verified_archive(std::move(*folder), location, hooks);
  }

  Result<Installation> install(const PrivilegedRunner& privileged = no_admin,
                               const ReplaceOperations& ops = ReplaceOperations::system()) const {
    return install(archive_, bundle_, privileged, ops);
  }

  static ReplaceOperations without_exchange() {
    ReplaceOperations ops = ReplaceOperations::system();
    ops.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    return ops;
  }

  static Result<void> no_admin(const std::vector<std::string>&) {
    ADD_FAILURE() << "the administrator path was not expected";
    return make_error("unexpected");
  }

  // The one working folder in TMPDIR, which holds the old bundle once the new one is in place.
  fs::path the_working_folder() const {
    auto names = names_in(tmp_);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : tmp_ / names.front();
  }

  ScratchDir scratch_;
  fs::path tmp_ = scratch_ / "tmp";
  testing::TmpdirOverride tmpdir_{tmp_};
  fs::path bundle_ = scratch_ / "Applications/Korvanta.app";
  std::map<std::string, std::string> old_;
  std::string archive_;
  bool expect_clean_ = true;
};

TEST_F(InstallTest, ReplacesTheBundleBySwapOrByTwoRenamesAndKeepsTheOldOneUntilDiscarded) {
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "atomic exchange" : "two renames");
    fs::remove_all(bundle_);
    make_old_bundle(bundle_);
    std::vector<InstallStep> steps;
    auto r = install(archive_, bundle_, no_admin, swap ? ReplaceOperations::system() : without_exchange(),
                     [&](InstallStep s) { steps.push_back(s); });
    ASSERT_TRUE(r.ok()) << r.error().message;
    expect_new_bundle(bundle_);
    using S = InstallStep;
    const std::vector<S> expected =
        swap ? std::vector<S>{S::Unpacked, S::Checked, S::Swapped, S::Finished}
             : std::vector<S>{S::Unpacked, S::Checked, S::MovedAside, S::Swapped, S::Finished};
    EXPECT_EQ(steps, expected);
    // Until the new version is known to start, the old one waits in the working folder.
    EXPECT_EQ(snapshot(the_working_folder() / "previous"), old_);
    r->discard();
    EXPECT_TRUE(testing::is_empty_dir(tmp_));
  }
}

TEST_F(InstallTest, FailedMoveOfTheNewBundleRestoresTheOldOne) {
  ReplaceOperations ops = without_exchange();
  ops.rename = [](const fs::path& from, const fs::path& to) {
    if (from.filename() == "staged") return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install(no_admin, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Input/output error (os error 5)");
  expect_old_bundle();
}

TEST_F(InstallTest, OldBundleLeftAsideWhenEvenTheRestoreFailsIsPutBackByTheSweep) {
  ReplaceOperations ops = without_exchange();
  int calls = 0;
  ops.rename = [&calls](const fs::path& from, const fs::path& to) {
    if (++calls > 1) return EIO;  // only the move aside works
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install(no_admin, ops);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Input/output error (os error 5); the previous version was kept at ";
  ASSERT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  const fs::path kept = r.error().message.substr(prefix.size());
  EXPECT_EQ(kept.filename(), "previous");
  EXPECT_EQ(snapshot(kept), old_);
  EXPECT_FALSE(fs::exists(bundle_));

  sweep_working_folders(bundle_);
  expect_old_bundle();
}

TEST_F(InstallTest, UnstartableOrMergedBundlesAreNeverInstalled) {
  const std::string plist = testing::info_plist("korvanta");
  const std::string exe = kNewExecutable;
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an empty top-level folder", {{TarEntry::Dir, "Korvanta.app", "", 0755}},
       "The update holds no readable Contents/Info.plist"},
      {"no Info.plist", {{TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", exe, 0755}},
       "The update holds no readable Contents/Info.plist"},
      {"an Info.plist that is no property list",
       {{TarEntry::File, "Korvanta.app/Contents/Info.plist", "not a plist"},
        {TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", exe, 0755}},
       "The update holds no readable Contents/Info.plist"},
      {"no CFBundleExecutable",
       {{TarEntry::File, "Korvanta.app/Contents/Info.plist", "<plist><dict></dict></plist>"},
        {TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", exe, 0755}},
       "The update's Info.plist names no executable (CFBundleExecutable)"},
      {"the executable missing", {{TarEntry::File, "Korvanta.app/Contents/Info.plist", plist}},
       "The update's executable Contents/MacOS/korvanta is missing or not an executable file"},
      {"the executable not executable",
       {{TarEntry::File, "Korvanta.app/Contents/Info.plist", plist},
        {TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", exe, 0644}},
       "The update's executable Contents/MacOS/korvanta is missing or not an executable file"},
      {"the executable a folder",
       {{TarEntry::File, "Korvanta.app/Contents/Info.plist", plist},
        {TarEntry::Dir, "Korvanta.app/Contents/MacOS/korvanta", "", 0755}},
       "The update's executable Contents/MacOS/korvanta is missing or not an executable file"},
      {"the executable a link",
       {{TarEntry::File, "Korvanta.app/Contents/Info.plist", plist},
        {TarEntry::File, "Korvanta.app/Contents/MacOS/real", exe, 0755},
        {TarEntry::Symlink, "Korvanta.app/Contents/MacOS/korvanta", "real"}},
       "The update's executable Contents/MacOS/korvanta is missing or not an executable file"},
      {"two top-level folders",
       {{TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", exe, 0755},
        {TarEntry::File, "Other.app/Contents/Info.plist", plist}},
       "The update archive holds more than one top-level folder (`Korvanta.app` and `Other.app`); it must hold "
       "exactly one, the application bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(testing::make_tgz(c.entries), bundle_, no_admin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    expect_old_bundle();
    EXPECT_TRUE(testing::is_empty_dir(tmp_));
  }
}

TEST_F(InstallTest, ReadOnlyTopFolderIsPlacedWithoutThePromptAndKeepsItsMode) {
  const std::string archive = testing::make_tgz({{TarEntry::Dir, "Korvanta.app", "", 0555},
                                                  {TarEntry::Dir, "Korvanta.app/Contents", "", 0755},
                                                  {TarEntry::File, "Korvanta.app/Contents/Info.plist",
                                                   testing::info_plist("korvanta")},
                                                  {TarEntry::Dir, "Korvanta.app/Contents/MacOS", "", 0755},
                                                  {TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta",
                                                   kNewExecutable, 0755}});
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "atomic exchange" : "two renames");
    // Twice: the second time the installed bundle's own folder is the read-only one.
    for (int round = 0; round < 2; ++round) {
      auto r = install(archive, bundle_, no_admin, swap ? ReplaceOperations::system() : without_exchange());
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(testing::mode_of(bundle_), 0555u);
      r->discard();
    }
    chmod(bundle_.c_str(), 0755);
  }
}

TEST_F(InstallTest, PermissionDeniedGoesThroughThePrivilegedCommand) {
  struct Case {
    const char* name;
    int exchange_error;
  };
  for (const Case c : {Case{"exchange refused", EACCES}, Case{"move aside refused", EINVAL}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    make_old_bundle(bundle_);
    // The old bundle belongs to someone else: the new one must end up theirs too.
    ASSERT_EQ(testing::run_program({"chown", "-R", "4321:4322", bundle_}), 0);
    ReplaceOperations ops = ReplaceOperations::system();
    ops.exchange = [&](const fs::path&, const fs::path&) { return c.exchange_error; };
    ops.rename = [](const fs::path& from, const fs::path& to) {
      if (from.filename() == "Korvanta.app") return EPERM;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    std::vector<std::vector<std::string>> commands;
    Watcher old_process;
    auto r = install(RootRunner{"", old_process.pid(), &commands}, ops);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].at(0), "/bin/sh");
    expect_new_bundle(bundle_);
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      struct stat st;
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4321u) << entry.path();
      EXPECT_EQ(st.st_gid, 4322u) << entry.path();
      if (!S_ISLNK(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
      }
    }
    // The old bundle waits beside the bundle while the old process lives, and goes when it ends.
    auto beside = names_in(bundle_.parent_path());
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_EQ(beside[0].rfind(".Korvanta.app.update-", 0), 0u);
    EXPECT_EQ(snapshot(bundle_.parent_path() / beside[0] / "previous").size(), old_.size());
    r->discard();
    old_process.end();
    EXPECT_TRUE(wait_until([&] { return names_in(bundle_.parent_path()).size() == 1; }));
  }
}

TEST_F(InstallTest, RefusedOrFailedPrivilegedCommandLeavesTheOldBundle) {
  ReplaceOperations ops = ReplaceOperations::system();
  ops.exchange = [](const fs::path&, const fs::path&) { return EACCES; };

  // A cancelled prompt: nothing runs.
  auto refused = install([](const std::vector<std::string>&) -> Result<void> { return make_error("User canceled."); },
                         ops);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Failed to move the new app into place");
  expect_old_bundle();
  EXPECT_TRUE(testing::is_empty_dir(tmp_));

  // The command runs but moving the new bundle in fails: the command itself puts the old one back.
  const fs::path fakebin = scratch_ / "fakebin";
  testing::write_file(fakebin / "mv",
                      "#!/bin/sh\nfor last in \"$@\"; do :; done\n"
                      "case \"$last\" in */Korvanta.app) case \"$*\" in */staged*) exit 1;; esac;; esac\n"
                      "exec /bin/mv \"$@\"\n");
  chmod((fakebin / "mv").c_str(), 0755);
  Watcher old_process;
  auto failed = install(RootRunner{fakebin.string(), old_process.pid()}, ops);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to move the new app into place");
  expect_old_bundle();
}

TEST_F(InstallTest, HostileBundlePathReachesTheShellLiterally) {
  const fs::path hostile =
      scratch_ / "Apps 'quoted' \"double\" back\\slash $(touch pwned) `touch pwned2` ${HOME} ;x/K 'v' $(id).app";
  make_old_bundle(hostile);
  ReplaceOperations ops = ReplaceOperations::system();
  ops.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  Watcher old_process;
  auto r = install(archive_, hostile, RootRunner{"", old_process.pid()}, ops);
  ASSERT_TRUE(r.ok()) << r.error().message;
  expect_new_bundle(hostile);
  r->discard();
  old_process.end();
  EXPECT_FALSE(fs::exists(scratch_ / "pwned"));
  EXPECT_FALSE(fs::exists(scratch_ / "pwned2"));
  // Nothing but the bundle's folder is left next to it.
  EXPECT_TRUE(wait_until([&] { return names_in(hostile.parent_path()).size() == 1; }));
  EXPECT_EQ(names_in(hostile.parent_path()), std::vector<std::string>{hostile.filename()});
}

TEST_F(InstallTest, ReplacementHoldsAnExclusiveLockOnTheBundlesFolder) {
  // While the swap runs, another installation (here: another open of the folder) cannot take the lock.
  ReplaceOperations ops = ReplaceOperations::system();
  int lock_probe = 0;
  ops.exchange = [&, system = ReplaceOperations::system()](const fs::path& a, const fs::path& b) {
    int fd = open(bundle_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    lock_probe = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    close(fd);
    return system.exchange(a, b);
  };
  auto r = install(no_admin, ops);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(lock_probe, EWOULDBLOCK);
  // And it is released afterwards.
  int fd = open(bundle_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(InstallTest, TemporaryDirectoryOnAnotherFileSystemWorksBesideTheBundle) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(scratch_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to try";
  const fs::path other_tmp = "/dev/shm/korvanta-install-test-" + std::to_string(getpid());
  fs::create_directories(other_tmp);
  {
    testing::TmpdirOverride other(other_tmp);
    fs::path swapped_from;
    ReplaceOperations ops = ReplaceOperations::system();
    ops.exchange = [&, system = ReplaceOperations::system()](const fs::path& a, const fs::path& b) {
      swapped_from = a;
      return system.exchange(a, b);
    };
    auto r = install(no_admin, ops);
    ASSERT_TRUE(r.ok()) << r.error().message;
    expect_new_bundle(bundle_);
    // The swap stayed a rename on the bundle's own file system, in a folder a person recognises.
    EXPECT_EQ(swapped_from.parent_path().parent_path(), bundle_.parent_path());
    EXPECT_EQ(swapped_from.parent_path().filename().string().rfind(".Korvanta.app.update-", 0), 0u);
    EXPECT_TRUE(testing::is_empty_dir(other_tmp));
    r->discard();
  }
  fs::remove_all(other_tmp);
}

TEST_F(InstallTest, AFullDiskWhileUnpackingFailsCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const fs::path small = scratch_ / "small";
  fs::create_directories(small);
  if (testing::run_program({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small}) != 0)
    GTEST_SKIP() << "cannot mount a file system here";
  struct Unmount {
    fs::path at;
    ~Unmount() { testing::run_program({"umount", at}); }
  } unmount{small};
  const fs::path bundle = small / "Applications/Korvanta.app";
  make_old_bundle(bundle);
  const auto old = snapshot(bundle);
  // A few kilobytes of archive that unpack to 4 MiB (not zeros, which would become a sparse file): the
  // download fits, the bundle does not.
  const std::string archive = testing::make_tgz(
      {{TarEntry::File, "Korvanta.app/Contents/Info.plist", testing::info_plist("korvanta")},
       {TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", kNewExecutable, 0755},
       {TarEntry::File, "Korvanta.app/Contents/Resources/big", std::string(4 << 20, 'k')}});
  auto r = install(archive, bundle, no_admin);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(snapshot(bundle), old);
  EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"Korvanta.app"});
}

TEST_F(InstallTest, RefusedArchiveLeavesBundleAndWorkingFoldersClean) {
  auto r = install(testing::make_tgz({{TarEntry::File, "Korvanta.app/../../evil", "x"}}), bundle_, no_admin);
  ASSERT_FALSE(r.ok());
  expect_old_bundle();
}

TEST_F(InstallTest, RollingBackPutsTheOldBundleBackAndRemovesTheNewOne) {
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "atomic exchange" : "two renames");
    const auto ops = swap ? ReplaceOperations::system() : without_exchange();
    auto r = install(no_admin, ops);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto undone = r->roll_back(no_admin, ops);
    ASSERT_TRUE(undone.ok()) << undone.error().message;
    expect_old_bundle();
    r->discard();
    EXPECT_TRUE(testing::is_empty_dir(tmp_));
  }
}

TEST_F(InstallTest, RollingBackThePrivilegedPathAsksAgain) {
  ReplaceOperations ops = ReplaceOperations::system();
  ops.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  Watcher old_process;
  std::vector<std::vector<std::string>> commands;
  auto r = install(RootRunner{"", old_process.pid(), &commands}, ops);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->privileged());

  // A refused prompt leaves the new version in place.
  auto refused = r->roll_back([](const std::vector<std::string>&) -> Result<void> { return make_error("User canceled."); });
  ASSERT_FALSE(refused.ok());
  expect_new_bundle(bundle_);

  auto undone = r->roll_back(RootRunner{"", 0, &commands});
  ASSERT_TRUE(undone.ok()) << undone.error().message;
  EXPECT_EQ(commands.size(), 2u);
  expect_old_bundle();
  r->discard();
  old_process.end();
  EXPECT_TRUE(wait_until([&] { return names_in(bundle_.parent_path()).size() == 1; }));
}

TEST(PrivilegedCommand, MacosStatementQuotesEveryWordLiterally) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(macos_admin_statement({"/bin/sh", "-c", "echo \"a\\b\""}),
            "do shell script \"'/bin/sh' '-c' 'echo \\\"a\\\\b\\\"'\" with administrator privileges");
  // Every byte but NUL survives quoting through a real shell.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  for (const std::string& text : {std::string("/Apps/K 'v' $(id) `id` \"x\" \\ ;|&.app"), all}) {
    std::string out;
    ASSERT_EQ(testing::run_program({"/bin/sh", "-c", "printf '%s' " + shell_quote(text)}, &out), 0);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace korvanta::updater
