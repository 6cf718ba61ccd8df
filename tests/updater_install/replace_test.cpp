// Installing an archive over a bundle on disk: the atomic swap, the two-rename path with its restore,
// the administrator path run by a stand-in runner that really executes the command with /bin/sh, and
// the clean-up of the working directories in TMPDIR.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "install_fixtures.h"
#include "updater/admin_command.h"
#include "updater/bundle_replace.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using testing::ScratchDir;
using testing::snapshot;

constexpr const char* kNewExecutable = "#!/bin/sh\necho new\n";

// Runs the shell command of an administrator statement with /bin/sh, as the platform's runner does
// after the prompt, from `cwd` and with `path_prefix` in front of PATH when given.
struct ShellRunner {
  fs::path cwd;
  std::string path_prefix;
  std::vector<std::string>* seen = nullptr;

  Result<void> operator()(const std::string& statement) const {
    if (seen) seen->push_back(statement);
    auto command = shell_command_of_admin_statement(statement);
    if (!command) return make_error("not an administrator statement");
    std::vector<std::string> argv = {"/bin/sh", "-c", *command};
    if (!path_prefix.empty()) {
      argv.insert(argv.begin(), {"env", "PATH=" + path_prefix + ":" + std::getenv("PATH")});
    }
    if (testing::run_program(argv, nullptr, "", cwd.string()) != 0) return make_error("the command failed");
    return success();
  }
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    make_old_bundle(bundle_);
    old_ = snapshot(bundle_);
    archive_ = testing::pack_sample_bundle(scratch_ / "build", "Korvanta.app");
  }
  void TearDown() override {
    if (expect_clean_tmp_) {
      EXPECT_TRUE(testing::is_empty_dir(tmp_)) << "a working directory was left in TMPDIR";
    }
  }

  static void make_old_bundle(const fs::path& at) {
    testing::write_file(at / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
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

  static ReplaceOperations without_exchange() {
    ReplaceOperations ops = ReplaceOperations::system();
    ops.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    return ops;
  }

  static Result<void> no_admin(const std::string&) {
    ADD_FAILURE() << "the administrator path was not expected";
    return make_error("unexpected");
  }

  ScratchDir scratch_;
  fs::path tmp_ = scratch_ / "tmp";
  testing::TmpdirOverride tmpdir_{tmp_};
  fs::path bundle_ = scratch_ / "Applications/Korvanta.app";
  std::map<std::string, std::string> old_;
  std::string archive_;
  bool expect_clean_tmp_ = true;
};

TEST_F(InstallTest, ReplacesTheBundleBySwapOrByTwoRenames) {
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "atomic exchange" : "two renames");
    fs::remove_all(bundle_);
    make_old_bundle(bundle_);
    auto r = install_update(archive_, bundle_, no_admin, swap ? ReplaceOperations::system() : without_exchange());
    ASSERT_TRUE(r.ok()) << r.error().message;
    expect_new_bundle(bundle_);
    EXPECT_TRUE(testing::is_empty_dir(tmp_));
  }
}

TEST_F(InstallTest, FailedMoveOfTheNewBundleRestoresTheOldOne) {
  ReplaceOperations ops = without_exchange();
  ops.rename = [](const fs::path& from, const fs::path& to) {
    if (from.filename().string().find("_updated_app") != std::string::npos) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install_update(archive_, bundle_, no_admin, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Input/output error (os error 5)");
  expect_old_bundle();
}

TEST_F(InstallTest, OldBundleIsKeptWhenEvenTheRestoreFails) {
  ReplaceOperations ops = without_exchange();
  int calls = 0;
  ops.rename = [&calls](const fs::path& from, const fs::path& to) {
    if (++calls > 1) return EIO;  // only the move aside works
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto r = install_update(archive_, bundle_, no_admin, ops);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Input/output error (os error 5); the previous version was kept at ";
  ASSERT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  const fs::path kept = r.error().message.substr(prefix.size());
  EXPECT_EQ(kept.filename(), "current_app");
  EXPECT_EQ(snapshot(kept), old_);
  expect_clean_tmp_ = false;  // the backup is the only copy of the old bundle
}

TEST_F(InstallTest, PermissionDeniedGoesThroughTheAdministratorStatement) {
  struct Case {
    const char* name;
    int exchange_error;
  };
  for (const Case c : {Case{"exchange refused", EACCES}, Case{"move aside refused", EINVAL}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    make_old_bundle(bundle_);
    ReplaceOperations ops = ReplaceOperations::system();
    ops.exchange = [&](const fs::path&, const fs::path&) { return c.exchange_error; };
    ops.rename = [](const fs::path& from, const fs::path& to) {
      if (from.filename() == "Korvanta.app") return EPERM;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    std::vector<std::string> statements;
    auto r = install_update(archive_, bundle_, ShellRunner{scratch_.path(), "", &statements}, ops);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(statements.size(), 1u);
    EXPECT_EQ(statements[0].rfind("do shell script \"", 0), 0u);
    EXPECT_TRUE(statements[0].ends_with("\" with administrator privileges"));
    expect_new_bundle(bundle_);
    EXPECT_TRUE(testing::is_empty_dir(tmp_));
  }
}

TEST_F(InstallTest, RefusedOrFailedAdministratorStatementLeavesTheOldBundle) {
  ReplaceOperations ops = ReplaceOperations::system();
  ops.exchange = [](const fs::path&, const fs::path&) { return EACCES; };

  // A cancelled prompt: nothing runs.
  auto refused = install_update(archive_, bundle_, [](const std::string&) -> Result<void> {
    return make_error("User canceled.");
  }, ops);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Failed to move the new app into place");
  expect_old_bundle();
  EXPECT_TRUE(testing::is_empty_dir(tmp_));

  // The command runs but moving the new bundle in fails: the command itself puts the old one back.
  const fs::path fakebin = scratch_ / "fakebin";
  testing::write_file(fakebin / "mv",
                      "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *_updated_app*) exit 1;; esac; done\n"
                      "exec /bin/mv \"$@\"\n");
  chmod((fakebin / "mv").c_str(), 0755);
  auto failed = install_update(archive_, bundle_, ShellRunner{scratch_.path(), fakebin.string()}, ops);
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
  auto r = install_update(archive_, hostile, ShellRunner{scratch_.path(), ""}, ops);
  ASSERT_TRUE(r.ok()) << r.error().message;
  expect_new_bundle(hostile);
  EXPECT_FALSE(fs::exists(scratch_ / "pwned"));
  EXPECT_FALSE(fs::exists(scratch_ / "pwned2"));
  // Nothing but the bundle's folder appeared next to it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(hostile.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{hostile.filename()});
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
  auto r = install_update(archive_, bundle_, no_admin, ops);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(lock_probe, EWOULDBLOCK);
  // And it is released afterwards.
  int fd = open(bundle_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST(AdminCommand, QuotingAndStatementRoundTrip) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(admin_statement("echo \"a\\b\""), "do shell script \"echo \\\"a\\\\b\\\"\" with administrator privileges");
  const std::string command = admin_replace_command("/A b/K'.app", "/t/x_updated_app1", "/t/y_current_app2/current_app");
  EXPECT_EQ(shell_command_of_admin_statement(admin_statement(command)), command);
  EXPECT_FALSE(shell_command_of_admin_statement("do shell script \"a\" & \"b\" with administrator privileges"));
  EXPECT_FALSE(shell_command_of_admin_statement("display dialog \"x\""));
}

TEST_F(InstallTest, WorkingAreaOnAnotherFileSystemIsRefusedBeforeAnythingIsTouched) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(scratch_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to try";
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator("/dev/shm")) before.push_back(e.path().filename());
  {
    testing::TmpdirOverride other("/dev/shm");
    auto r = install_update(archive_, bundle_, no_admin);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("is not on the same file system as " + bundle_.string()), std::string::npos)
        << r.error().message;
  }
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator("/dev/shm")) after.push_back(e.path().filename());
  EXPECT_EQ(after, before);
  expect_old_bundle();
}

TEST_F(InstallTest, RefusedArchiveLeavesBundleAndTmpdirUntouched) {
  auto r = install_update(testing::make_tgz({{testing::TarEntry::File, "Korvanta.app/../../evil", "x"}}), bundle_,
                          no_admin);
  ASSERT_FALSE(r.ok());
  expect_old_bundle();
}

}  // namespace
}  // namespace korvanta::updater
