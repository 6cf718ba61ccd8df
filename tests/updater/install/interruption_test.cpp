// Installations in a process of their own (tests/updater/install_driver.cpp): killed with SIGKILL
// at every step, and run as an unprivileged user, as on a real machine, against a real HTTPS server and
// an archive signed with the real minisign.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "install_fixtures.h"
#include "install_driver_process.h"
#include "support/prerequisite.h"
#include "support/wait.h"
#include "support/https_server.h"
#include "updater/install/working_folder.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

using testing::Driver;
using testing::ScratchDir;
using testing::snapshot;

constexpr const char* kTestUser = "korvanta-tester";

using testing::names_in;


class InterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(scratch_.path().c_str(), 0755);  // a test user must reach what is inside
    fs::create_directories(tmp_);
    key_ = testing::SigningKey::generate(scratch_ / "keys", "maker");
    const std::string archive = testing::pack_sample_bundle(scratch_ / "build", "Korvanta.app");
    testing::write_file(scratch_ / "served/k.tar.gz", archive);
    signature_ = key_.sign(archive, "version:0.3.0");
    fs::copy_file(server_.ca_file(), scratch_ / "ca.pem");
    chmod((scratch_ / "ca.pem").c_str(), 0644);
    server_.set_routes({{"/k.tar.gz", {{"body_file", (scratch_ / "served/k.tar.gz").string()}}}});
  }

  // What the new bundle looks like once installed: the outcome of an installation nobody stopped.
  void learn_the_new_bundle() {
    const fs::path reference = scratch_ / "reference/Korvanta.app";
    make_old_bundle(reference);
    Driver driver(args(reference), std::nullopt, tmp_);
    ASSERT_EQ(driver.finish(), 0) << driver.output();
    new_ = snapshot(reference);
  }

  void make_old_bundle(const fs::path& at) {
    testing::write_file(at / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    testing::write_file(at / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    testing::write_file(at / "Contents/Resources/old-only.txt", "only in 0.2.1");
    chmod((at / "Contents/MacOS/korvanta").c_str(), 0755);
    old_ = snapshot(at);
  }

  std::vector<std::string> args(const fs::path& location) const {
    return {"--location", location.string(), "--url", server_.url("/k.tar.gz"), "--ca", (scratch_ / "ca.pem").string(),
            "--pubkey", key_.pubkey_setting(), "--signature", signature_, "--version", "0.3.0"};
  }

  ScratchDir scratch_;
  fs::path tmp_ = scratch_ / "tmp";
  testing::SigningKey key_;
  std::string signature_;
  testing::HttpsServer server_;
  std::map<std::string, std::string> old_, new_;
};

TEST_F(InterruptionTest, AKillAtAnyStepLeavesTheOldOrTheNewBundleAndTheNextInstallCleansUp) {
  learn_the_new_bundle();
  const fs::path bundle = scratch_ / "Applications/Korvanta.app";
  for (const char* step : {"downloaded", "verified", "unpacked", "checked", "durable", "swapped", "finished"}) {
    SCOPED_TRACE(step);
    fs::remove_all(bundle);
    make_old_bundle(bundle);
    {
      auto a = args(bundle);
      a.insert(a.end(), {"--pause-at", step});
      Driver killed(a, std::nullopt, tmp_);
      ASSERT_TRUE(killed.wait_for("paused")) << killed.output();
      killed.kill_now();
    }
    const auto after_kill = snapshot(bundle);
    EXPECT_TRUE(after_kill == old_ || after_kill == new_) << "neither the old nor the new bundle";
    if (std::string(step) == "swapped" || std::string(step) == "finished") {
      EXPECT_EQ(after_kill, new_);
    }

    // The next installation succeeds, and settles what the killed one left.
    Driver next(args(bundle), std::nullopt, tmp_);
    EXPECT_EQ(next.finish(), 0) << next.output();
    EXPECT_EQ(snapshot(bundle), new_);
    EXPECT_TRUE(testing::is_empty_dir(tmp_)) << "leftovers in TMPDIR";
    EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"Korvanta.app"});
  }
}

TEST_F(InterruptionTest, AKillBetweenTheTwoRenamesIsUndoneByTheSweep) {
  const fs::path bundle = scratch_ / "Applications/Korvanta.app";
  make_old_bundle(bundle);
  auto a = args(bundle);
  a.insert(a.end(), {"--no-exchange", "--pause-at", "moved-aside"});
  Driver killed(a, std::nullopt, tmp_);
  ASSERT_TRUE(killed.wait_for("paused")) << killed.output();
  killed.kill_now();
  EXPECT_FALSE(fs::exists(bundle)) << "killed with the old bundle aside and the new one not yet in";

  // The old bundle is moved back, never removed with the stale folder.
  testing::TmpdirOverride same_tmpdir(tmp_);
  settle_working_folders(bundle);
  EXPECT_EQ(snapshot(bundle), old_);
  EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"Korvanta.app"});
}

TEST_F(InterruptionTest, AFolderInUseIsNotSwept) {
  const fs::path bundle = scratch_ / "Applications/Korvanta.app";
  make_old_bundle(bundle);
  auto a = args(bundle);
  a.insert(a.end(), {"--pause-at", "finished"});
  Driver running(a, std::nullopt, tmp_);
  ASSERT_TRUE(running.wait_for("paused")) << running.output();
  // The paused installation still holds its working folder, which keeps the old bundle.
  testing::TmpdirOverride same_tmpdir(tmp_);
  settle_working_folders(bundle);
  const auto beside = names_in(bundle.parent_path());
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_EQ(snapshot(bundle.parent_path() / beside.front() / "previous"), old_);
}

// --- As an unprivileged user --------------------------------------------------------------------------

class UnprivilegedInstallTest : public InterruptionTest {
 protected:
  void SetUp() override {
    KORVANTA_REQUIRE(geteuid() == 0, "root, to make and become a test user");
    KORVANTA_REQUIRE(getpwnam(kTestUser) != nullptr ||
                         testing::run_program({"useradd", "--system", "--no-create-home", "--shell",
                                               "/usr/sbin/nologin", kTestUser}) == 0 ||
                         getpwnam(kTestUser) != nullptr,  // made meanwhile by a test beside this one
                     "the test user");
    const struct passwd* user = getpwnam(kTestUser);
    ASSERT_NE(user, nullptr);
    user_ = std::make_pair(user->pw_uid, user->pw_gid);
    InterruptionTest::SetUp();
    chown(tmp_.c_str(), user_->first, user_->second);
    // The build tree is root's and may lie under a folder only root can enter (a fresh clone in a private
    // temporary folder): the user runs a copy of the driver from the scratch folder.
    fs::copy_file(INSTALL_DRIVER, driver_);
  }

  void give_to_user(const fs::path& path) {
    ASSERT_EQ(testing::run_program({"chown", "-R", std::to_string(user_->first) + ":" + std::to_string(user_->second),
                                    path}),
              0);
  }

  std::optional<std::pair<uid_t, gid_t>> user_;
  fs::path driver_ = scratch_ / "install_driver";
};

TEST_F(UnprivilegedInstallTest, AReadOnlyTopFolderNeedsNoPrompt) {
  // An archive whose top folder is 0555, installed twice into the user's own folder.
  const fs::path build = scratch_ / "readonly-build";
  (void)testing::pack_sample_bundle(build, "Korvanta.app");
  fs::path source = build / "Korvanta.app";
  chmod(source.c_str(), 0555);
  const std::string archive = testing::tar_directory(build, "Korvanta.app");
  testing::write_file(scratch_ / "served/ro.tar.gz", archive);
  server_.set_routes({{"/k.tar.gz", {{"body_file", (scratch_ / "served/ro.tar.gz").string()}}}});
  signature_ = key_.sign(archive, "version:0.3.0");

  const fs::path apps = scratch_ / "home/Applications";
  make_old_bundle(apps / "Korvanta.app");
  give_to_user(scratch_ / "home");
  for (int round = 0; round < 2; ++round) {
    Driver driver(args(apps / "Korvanta.app"), user_, tmp_, driver_);
    EXPECT_EQ(driver.finish(), 0) << driver.output();
    EXPECT_EQ(testing::mode_of(apps / "Korvanta.app"), 0555u);
  }
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Korvanta.app"});
}

TEST_F(UnprivilegedInstallTest, NoOtherUserCanHoldUpAnInstallationOrChangeWhatItInstalled) {
  learn_the_new_bundle();
  // Another local user holds a lock on the bundle's folder, which anyone who can read it may do: the
  // installation neither waits for it nor fails.
  const fs::path apps = scratch_ / "Applications";
  make_old_bundle(apps / "Korvanta.app");
  chmod(apps.c_str(), 0755);
  // One process that holds the lock (flock(1) with a command would leave its child behind when killed).
  Driver holder({"-c", "exec 9<\"$0\" && flock -s 9 && exec sleep 600", apps.string()}, user_, tmp_, "/bin/sh");
  ASSERT_TRUE(wait_until([&] {
    std::string locks = testing::read_file("/proc/locks");
    struct stat st;
    stat(apps.c_str(), &st);
    return locks.find(":" + std::to_string(st.st_ino) + " ") != std::string::npos;
  })) << "the other user's lock was never taken";
  auto a = args(apps / "Korvanta.app");
  a.insert(a.end(), {"--lock", (scratch_ / "root-data/update.lock").string()});
  Driver installing(a, std::nullopt, tmp_);
  EXPECT_EQ(installing.finish(), 0) << installing.output();
  EXPECT_EQ(snapshot(apps / "Korvanta.app"), new_);
  holder.kill_now();

  // Nothing the installation put in place may be changed by that user.
  for (const auto& entry : fs::recursive_directory_iterator(apps / "Korvanta.app")) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    Driver writer({"-c", "echo changed >> \"$0\"", entry.path().string()}, user_, tmp_, "/bin/sh");
    EXPECT_NE(writer.finish(), 0) << entry.path();
  }
  EXPECT_EQ(snapshot(apps / "Korvanta.app"), new_);
}

}  // namespace
}  // namespace korvanta::updater
