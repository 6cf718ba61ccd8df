// Installing a verified archive over a bundle on disk, on this user's own path: the atomic swap, the
// two-rename path with its restore, the checks that keep an unstartable bundle out, the modes it installs,
// the lock, the working folders beside the bundle with the hand-over record, what the next start settles,
// and rolling an installation back. (The administrator path: privileged/step_test.cpp.)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "config/build_settings.h"
#include "install_fixtures.h"
#include "support/prerequisite.h"
#include "support/wait.h"
#include "updater/install/handover_record.h"
#include "updater/install/installer.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

using testing::ScratchDir;
using testing::snapshot;
using testing::TarEntry;

constexpr const char* kNewExecutable = "#!/bin/sh\necho new\n";

int rename_exchange(const fs::path& a, const fs::path& b) { return ReplaceOperations::system().exchange(a, b); }

using testing::names_in;

class BundleReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    make_old_bundle(bundle_);
    old_ = snapshot(bundle_);
    archive_ = testing::pack_sample_bundle(scratch_ / "build", "Korvanta.app");
  }
  void TearDown() override {
    if (expect_clean_) {
      EXPECT_TRUE(testing::is_empty_dir(tmp_)) << "something was left in TMPDIR";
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
  Result<Installation> install(const std::string& archive, const fs::path& location,
                               const ReplaceOperations& ops = ReplaceOperations::system(),
                               const StepCallback& on_step = {}) const {
    auto folder = WorkingFolder::create(location);
    if (!folder) return folder.error();
    testing::write_file(folder->archive(), archive);
    InstallHooks hooks;
    hooks.privileged = [](const std::vector<std::string>&) -> Result<ChildProcess> {
      ADD_FAILURE() << "the administrator path was not expected";
      return make_error("unexpected");
    };
    hooks.lock_file = lock_file_;
    hooks.ops = ops;
    hooks.on_step = on_step;
    return install_verified_archive(std::move(*folder), location, {"0.3.0", build_settings::kIdentifier}, hooks);
  }

  Result<Installation> install(const ReplaceOperations& ops = ReplaceOperations::system()) const {
    return install(archive_, bundle_, ops);
  }

  static ReplaceOperations without_exchange() {
    ReplaceOperations ops = ReplaceOperations::system();
    ops.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    return ops;
  }

  // The one working folder beside the bundle, which holds the old bundle once the new one is in place.
  fs::path the_working_folder(const fs::path& bundle) const {
    std::vector<std::string> names;
    for (const auto& name : names_in(bundle.parent_path()))
      if (name != bundle.filename()) names.push_back(name);
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return {};
    EXPECT_EQ(names.front().rfind("." + bundle.filename().string() + ".update-", 0), 0u) << names.front();
    return bundle.parent_path() / names.front();
  }
  fs::path the_working_folder() const { return the_working_folder(bundle_); }

  ScratchDir scratch_;
  fs::path tmp_ = scratch_ / "tmp";
  fs::path lock_file_ = scratch_ / "data/update.lock";
  testing::TmpdirOverride tmpdir_{tmp_};
  fs::path bundle_ = scratch_ / "Applications/Korvanta.app";
  std::map<std::string, std::string> old_;
  std::string archive_;
  bool expect_clean_ = true;
};

TEST_F(BundleReplaceTest, ReplacesTheBundleBySwapOrByTwoRenamesAndKeepsTheOldOneUntilDiscarded) {
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "atomic exchange" : "two renames");
    fs::remove_all(bundle_);
    make_old_bundle(bundle_);
    const ino_t old_identity = folder_identity(bundle_);
    std::vector<InstallStep> steps;
    auto r = install(archive_, bundle_, swap ? ReplaceOperations::system() : without_exchange(),
                     [&](InstallStep s) { steps.push_back(s); });
    ASSERT_TRUE(r.ok()) << r.error().message;
    expect_new_bundle(bundle_);
    using S = InstallStep;
    const std::vector<S> expected =
        swap ? std::vector<S>{S::Unpacked, S::Checked, S::Durable, S::Swapped, S::Finished}
             : std::vector<S>{S::Unpacked, S::Checked, S::Durable, S::MovedAside, S::Swapped, S::Finished};
    EXPECT_EQ(steps, expected);
    // Until the new version is known to start, the old one waits beside the bundle, with the record of
    // the hand-over that tells the two apart.
    const fs::path folder = the_working_folder();
    EXPECT_EQ(snapshot(folder / "previous"), old_);
    const auto record = read_handover_record(folder);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->version, "0.3.0");
    EXPECT_EQ(record->old_bundle, old_identity);
    EXPECT_EQ(record->new_bundle, folder_identity(bundle_));
    EXPECT_TRUE(testing::is_empty_dir(tmp_));
    r->discard();
    EXPECT_EQ(names_in(bundle_.parent_path()), std::vector<std::string>{"Korvanta.app"});
  }
}

TEST_F(BundleReplaceTest, NobodyButTheOwnerMayChangeAnInstalledFile) {
  // A signed archive with careless modes: everything writable by everyone, set-user-ID included.
  const std::string archive = testing::make_tgz(
      {{TarEntry::Dir, "Korvanta.app", "", 0777},
       {TarEntry::Dir, "Korvanta.app/Contents", "", 0777},
       {TarEntry::File, "Korvanta.app/Contents/Info.plist", testing::info_plist("korvanta"), 0666},
       {TarEntry::Dir, "Korvanta.app/Contents/MacOS", "", 0775},
       {TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", kNewExecutable, 06777},
       {TarEntry::File, "Korvanta.app/Contents/MacOS/helper", kNewExecutable, 0770}});
  auto r = install(archive, bundle_);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing::mode_of(bundle_), 0755u);
  EXPECT_EQ(testing::mode_of(bundle_ / "Contents"), 0755u);
  EXPECT_EQ(testing::mode_of(bundle_ / "Contents/Info.plist"), 0644u);
  EXPECT_EQ(testing::mode_of(bundle_ / "Contents/MacOS"), 0755u);
  EXPECT_EQ(testing::mode_of(bundle_ / "Contents/MacOS/korvanta"), 0755u);
  EXPECT_EQ(testing::mode_of(bundle_ / "Contents/MacOS/helper"), 0750u);
  r->discard();
}

TEST_F(BundleReplaceTest, FailedMoveOfTheNewBundleRestoresTheOldOne) {
  ReplaceOperations ops = without_exchange();
  ops.rename = [](const fs::path& from, const fs::path& to) {
    if (from.filename() == "staged") return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install(ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Input/output error (os error 5)");
  expect_old_bundle();
}

TEST_F(BundleReplaceTest, OldBundleLeftAsideWhenEvenTheRestoreFailsIsPutBackByTheSweep) {
  ReplaceOperations ops = without_exchange();
  int calls = 0;
  ops.rename = [&calls](const fs::path& from, const fs::path& to) {
    if (++calls > 1) return EIO;  // only the move aside works
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install(ops);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Input/output error (os error 5); the previous version was kept at ";
  ASSERT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  const fs::path kept = r.error().message.substr(prefix.size());
  EXPECT_EQ(kept.filename(), "previous");
  EXPECT_EQ(snapshot(kept), old_);
  EXPECT_FALSE(fs::exists(bundle_));

  settle_working_folders(bundle_);
  expect_old_bundle();
}

TEST_F(BundleReplaceTest, UnstartableOrMergedBundlesAreNeverInstalled) {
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
    auto r = install(testing::make_tgz(c.entries), bundle_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    expect_old_bundle();
    EXPECT_EQ(names_in(bundle_.parent_path()), std::vector<std::string>{"Korvanta.app"});
  }
}

TEST_F(BundleReplaceTest, ReadOnlyTopFolderIsPlacedWithoutThePromptAndKeepsItsMode) {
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
      auto r = install(archive, bundle_, swap ? ReplaceOperations::system() : without_exchange());
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(testing::mode_of(bundle_), 0555u);
      r->discard();
    }
    chmod(bundle_.c_str(), 0755);
  }
}

TEST_F(BundleReplaceTest, ReplacementHoldsTheInstallationsOwnLockAndNoLockOnTheFolderStopsIt) {
  // Anyone who can read the bundle's folder can hold a lock on it: that must not stop an installation.
  int folder = open(bundle_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(folder, LOCK_SH), 0);
  // While the swap runs, another installation cannot take the installations' lock.
  ReplaceOperations ops = ReplaceOperations::system();
  int lock_probe = 0;
  ops.exchange = [&, system = ReplaceOperations::system()](const fs::path& a, const fs::path& b) {
    int fd = open(lock_file_.c_str(), O_RDONLY);
    lock_probe = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    close(fd);
    return system.exchange(a, b);
  };
  auto r = install(ops);
  close(folder);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(lock_probe, EWOULDBLOCK);
  EXPECT_EQ(testing::mode_of(lock_file_), 0600u);
  // And it is released afterwards.
  int fd = open(lock_file_.c_str(), O_RDONLY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  r->discard();
}

TEST_F(BundleReplaceTest, AnotherInstallationHoldingTheLockEndsThisOneAfterAWhileAsBusy) {
  fs::create_directories(lock_file_.parent_path());
  auto held = system::FileLock::acquire_own_lock_file(lock_file_, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok());
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Busy);
  expect_old_bundle();
}

TEST_F(BundleReplaceTest, TheWorkingFolderIsBesideTheBundleWhereverTheTemporaryDirectoryIs) {
  // Many systems empty the temporary directory at boot: the old bundle that a roll-back (or a power cut
  // during the hand-over) needs never waits there, on the same file system or another.
  struct stat shm, here;
  KORVANTA_REQUIRE(stat("/dev/shm", &shm) == 0 && stat(scratch_.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev,
                   "a second file system at /dev/shm");
  const fs::path other_tmp = "/dev/shm/korvanta-install-test-" + std::to_string(getpid());
  fs::create_directories(other_tmp);
  for (const fs::path& tmp : {tmp_, other_tmp}) {
    SCOPED_TRACE(tmp);
    testing::TmpdirOverride other(tmp);
    fs::path swapped_from;
    ReplaceOperations ops = ReplaceOperations::system();
    ops.exchange = [&, system = ReplaceOperations::system()](const fs::path& a, const fs::path& b) {
      swapped_from = a;
      return system.exchange(a, b);
    };
    auto r = install(ops);
    ASSERT_TRUE(r.ok()) << r.error().message;
    expect_new_bundle(bundle_);
    EXPECT_EQ(swapped_from.parent_path(), the_working_folder());
    EXPECT_TRUE(testing::is_empty_dir(tmp));
    r->discard();
  }
  fs::remove_all(other_tmp);
}

TEST_F(BundleReplaceTest, AFullDiskWhileUnpackingFailsCleanly) {
  KORVANTA_REQUIRE(geteuid() == 0, "root, to mount a small file system");
  const fs::path small = scratch_ / "small";
  fs::create_directories(small);
  KORVANTA_REQUIRE(testing::run_program({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small}) == 0,
                   "a tmpfs mount");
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
  auto r = install(archive, bundle);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(r.error().kind, ErrorKind::NoSpace);
  EXPECT_EQ(snapshot(bundle), old);
  EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"Korvanta.app"});
}

TEST_F(BundleReplaceTest, RefusedArchiveLeavesBundleAndWorkingFoldersClean) {
  auto r = install(testing::make_tgz({{TarEntry::File, "Korvanta.app/../../evil", "x"}}), bundle_);
  ASSERT_FALSE(r.ok());
  expect_old_bundle();
}

TEST_F(BundleReplaceTest, RollingBackPutsTheOldBundleBackAndRemovesTheNewOne) {
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "atomic exchange" : "two renames");
    const auto ops = swap ? ReplaceOperations::system() : without_exchange();
    auto r = install(ops);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto undone = r->roll_back();
    ASSERT_TRUE(undone.ok()) << undone.error().message;
    expect_old_bundle();
    EXPECT_EQ(names_in(bundle_.parent_path()), std::vector<std::string>{"Korvanta.app"});
  }
}

TEST_F(BundleReplaceTest, AFailedRollBackKeepsTheOldBundleAndTheNextStartPutsItBack) {
  // Each move of a roll-back that can fail; the installation itself moves as usual. Whatever the failure,
  // the old bundle still waits, and the next start (which may be the failed version, should it start
  // after all) puts it back rather than confirming the version that did not start.
  bool rolling_back = false;
  const auto failing = [&rolling_back](std::function<bool(const fs::path& from, const fs::path& to)> fails) {
    ReplaceOperations ops = without_exchange();
    ops.rename = [&rolling_back, fails](const fs::path& from, const fs::path& to) {
      if (rolling_back && fails(from, to)) return EIO;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    return ops;
  };
  ReplaceOperations exchange_fails = ReplaceOperations::system();
  exchange_fails.exchange = [&rolling_back](const fs::path& a, const fs::path& b) {
    return rolling_back ? EIO : rename_exchange(a, b);
  };
  struct Case {
    const char* what;
    ReplaceOperations ops;
  };
  const Case cases[] = {
      {"the exchange fails", exchange_fails},
      {"two renames: the failed version cannot be moved aside",
       failing([&](const fs::path& from, const fs::path&) { return from == bundle_; })},
      {"two renames: the old bundle cannot be moved back, the failed one goes back",
       failing([&](const fs::path& from, const fs::path& to) {
         return to == bundle_ && from.filename() == "previous";
       })},
      {"two renames: neither bundle can be moved back",
       failing([&](const fs::path&, const fs::path& to) { return to == bundle_; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundle_);
    make_old_bundle(bundle_);
    rolling_back = false;
    {
      auto r = install(archive_, bundle_, c.ops);
      ASSERT_TRUE(r.ok()) << r.error().message;
      const fs::path folder = the_working_folder();
      rolling_back = true;
      EXPECT_FALSE(r->roll_back().ok());
      rolling_back = false;
      ASSERT_TRUE(fs::exists(folder)) << "the working folder, with the old bundle in it, was removed";
      const auto kept = kept_old_bundle(folder);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(snapshot(*kept), old_);
      r->leave_unjudged();
    }
    std::vector<std::string> told;  // what the program's update log gets
    settle_working_folders(bundle_, {false, {}, [&](std::string_view what, const fs::path&) { told.emplace_back(what); }});
    expect_old_bundle();
    EXPECT_EQ(names_in(bundle_.parent_path()), std::vector<std::string>{"Korvanta.app"});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("old bundle put back after ", 0), 0u) << told[0];
  }
}

TEST_F(BundleReplaceTest, AHandOverRecordOfAnEarlierVersionStillReads) {
  // Written before roll-backs were marked: after an update, the new version's first start reads it.
  const fs::path folder = scratch_ / "folder";
  testing::write_file(handover_record_file(folder), "{\"new_bundle\":12,\"old_bundle\":34,\"version\":\"0.3.0\"}\n");
  const auto record = read_handover_record(folder);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, "0.3.0");
  EXPECT_EQ(record->new_bundle, 12u);
  EXPECT_EQ(record->old_bundle, 34u);
  EXPECT_FALSE(record->rolling_back);
}

TEST_F(BundleReplaceTest, TheNextStartSettlesWhatAnUnjudgedHandOverLeft) {
  // What a crash can leave of a hand-over, and what the next start of the program makes of it.
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> crash;  // after the installation, before any judgement
    bool new_bundle_stays;
  };
  const Case cases[] = {
      {"the new version runs, nobody watched it to the end", [](const fs::path&) {}, true},
      {"swapped back, not yet cleaned up",
       [&](const fs::path& folder) { ASSERT_EQ(rename_exchange(folder / "previous", bundle_), 0); }, false},
      {"the location emptied between two renames",
       [&](const fs::path& folder) { fs::rename(bundle_, folder / "failed"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto r = install();
      ASSERT_TRUE(r.ok()) << r.error().message;
      c.crash(the_working_folder());
      r->leave_unjudged();
    }
    ASSERT_TRUE(fs::exists(handover_record_file(the_working_folder()))) << "the old bundle waits with the record";
    settle_working_folders(bundle_);
    if (c.new_bundle_stays) {
      expect_new_bundle(bundle_);
      fs::remove_all(bundle_);
      make_old_bundle(bundle_);
    } else {
      expect_old_bundle();
    }
    EXPECT_EQ(names_in(bundle_.parent_path()), std::vector<std::string>{"Korvanta.app"});
  }
}

TEST_F(BundleReplaceTest, SettlingLeavesFoldersInUseAndEveryPossiblyOnlyCopy) {
  // A working folder that an installation still holds is not touched.
  auto held = WorkingFolder::create(bundle_);
  ASSERT_TRUE(held.ok());
  settle_working_folders(bundle_);
  EXPECT_TRUE(fs::exists(held->path()));
  held->remove();

  // What an earlier version left in the temporary directory: a folder whose marker a crash emptied is
  // nobody's known; it is removed once old, unless it may hold the only copy of an old bundle.
  const auto left = [&](const char* name, bool with_bundle) {
    const fs::path folder = tmp_ / name;
    testing::write_file(folder / "install-location", "");
    if (with_bundle) make_old_bundle(folder / "previous");
    const struct timespec long_ago[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    utimensat(AT_FDCWD, folder.c_str(), long_ago, 0);
    return folder;
  };
  const fs::path keeps = left("korvanta-update-keeps", true);
  const fs::path goes = left("korvanta-update-goes", false);
  settle_working_folders(bundle_);
  EXPECT_TRUE(fs::exists(keeps / "previous"));
  EXPECT_FALSE(fs::exists(goes));
  fs::remove_all(keeps);
}

}  // namespace
}  // namespace korvanta::updater
