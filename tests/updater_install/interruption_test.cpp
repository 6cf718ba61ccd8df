// Installations in a process of their own (tests/updater_install/install_driver.cpp): killed with SIGKILL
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
#include "support/https_server.h"
#include "updater/working_folder.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using testing::ScratchDir;
using testing::snapshot;

constexpr const char* kTestUser = "korvanta-tester";

// The driver, started with its standard output on a pipe; `as_user` runs it as that user.
class Driver {
 public:
  Driver(const std::vector<std::string>& args, const std::optional<std::pair<uid_t, gid_t>>& as_user,
         const fs::path& tmpdir, const fs::path& program = INSTALL_DRIVER) {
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

// Plays the administrator prompt for a driver run with --privileged-dir: runs each request as root.
class RootPrompt {
 public:
  explicit RootPrompt(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    thread_ = std::thread([this] {
      while (!stop_) {
        const fs::path request = dir_ / "request";
        if (fs::exists(request)) {
          std::string words = testing::read_file(request);
          fs::remove(request);
          std::vector<std::string> argv;
          std::size_t start = 0;
          for (std::size_t nul = words.find('\0'); nul != std::string::npos; nul = words.find('\0', start)) {
            argv.push_back(words.substr(start, nul - start));
            start = nul + 1;
          }
          ++asked_;
          const int status = testing::run_program(argv);
          testing::write_file(dir_ / "response.tmp", std::to_string(status));
          fs::rename(dir_ / "response.tmp", dir_ / "response");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~RootPrompt() {
    stop_ = true;
    thread_.join();
  }
  int asked() const { return asked_; }

 private:
  fs::path dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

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
  for (const char* step : {"downloaded", "verified", "unpacked", "checked", "swapped", "finished"}) {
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

    // The next installation succeeds, and cleans up what the killed one left.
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
  sweep_working_folders(bundle);
  EXPECT_EQ(snapshot(bundle), old_);
  EXPECT_TRUE(testing::is_empty_dir(tmp_));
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
  sweep_working_folders(bundle);
  ASSERT_EQ(names_in(tmp_).size(), 1u);
  EXPECT_EQ(snapshot(tmp_ / names_in(tmp_).front() / "previous"), old_);
}

// --- As an unprivileged user --------------------------------------------------------------------------

class UnprivilegedInstallTest : public InterruptionTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make and become a test user";
    if (getpwnam(kTestUser) == nullptr &&
        testing::run_program({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kTestUser}) != 0)
      GTEST_SKIP() << "cannot create the test user";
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

TEST_F(UnprivilegedInstallTest, TheAdministratorPathGivesTheNewBundleTheOldOnesOwnerAndNoForeignWrite) {
  // A folder only root may write, a bundle that belongs to root; the user's temporary directory either on
  // the same file system or on another one (then the privileged command copies the new bundle across).
  struct stat shm, here;
  const bool other_fs_available =
      stat("/dev/shm", &shm) == 0 && stat(scratch_.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev;
  for (bool other_fs : {false, true}) {
    if (other_fs && !other_fs_available) continue;
    SCOPED_TRACE(other_fs ? "staged on another file system" : "staged on the same file system");
    const fs::path apps = scratch_ / (other_fs ? "system-b" : "system-a") / "Applications";
    make_old_bundle(apps / "Korvanta.app");
    chmod(apps.c_str(), 0755);
    fs::path user_tmp = tmp_;
    if (other_fs) {
      user_tmp = "/dev/shm/korvanta-tester-tmp-" + std::to_string(getpid());
      fs::create_directories(user_tmp);
      chown(user_tmp.c_str(), user_->first, user_->second);
    }
    RootPrompt prompt(scratch_ / "prompt");
    chown((scratch_ / "prompt").c_str(), user_->first, user_->second);
    auto a = args(apps / "Korvanta.app");
    a.insert(a.end(), {"--privileged-dir", (scratch_ / "prompt").string()});
    Driver driver(a, user_, user_tmp, driver_);
    EXPECT_EQ(driver.finish(), 0) << driver.output();
    EXPECT_EQ(prompt.asked(), 1);

    EXPECT_EQ(testing::read_file(apps / "Korvanta.app/Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
    for (const auto& entry : fs::recursive_directory_iterator(apps / "Korvanta.app")) {
      struct stat st;
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << entry.path();
      EXPECT_EQ(st.st_gid, 0u) << entry.path();
      if (!S_ISLNK(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
      }
    }
    // Once the installing process has ended, the old bundle kept beside the new one is gone as well.
    EXPECT_TRUE(wait_until([&] { return names_in(apps) == std::vector<std::string>{"Korvanta.app"}; }))
        << names_in(apps).size();
    EXPECT_TRUE(testing::is_empty_dir(user_tmp));
    if (other_fs) fs::remove_all(user_tmp);
  }
}

}  // namespace
}  // namespace korvanta::updater
