// The privileged step, run here as root in this process with its input and output on pipes the test
// holds, as the program's process holds them behind the prompt: a genuine, newer, signed archive is
// installed with the old bundle's owner, durably, and judged by the verdict that follows; everything else
// that a process of the user could send, and every place a user could reach, is refused with the bundle
// untouched. (The real program behind a stand-in prompt, attacked by a second user: tests/e2e.)

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "config/build_settings.h"
#include "install_fixtures.h"
#include "support/prerequisite.h"
#include "support/wait.h"
#include "system/file_io.h"
#include "updater/install/handover_record.h"
#include "updater/privileged/protocol.h"
#include "updater/privileged/step.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using testing::snapshot;
using testing::TarEntry;

constexpr const char* kTestUser = "korvanta-tester";

using testing::names_in;

// One run of the step on a thread of its own; the test is the program on the other ends of its pipes.
class StepRun {
 public:
  explicit StepRun(const PrivilegedStepSettings& settings) {
    if (pipe(in_) != 0 || pipe(out_) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this, settings] {
      status_ = run_privileged_step(settings, in_[0], out_[1]);
      close(out_[1]);
      close(in_[0]);
    });
  }
  ~StepRun() {
    close_input();
    thread_.join();
    close(out_[0]);
  }
  void send(std::string_view bytes) { (void)system::write_all(in_[1], bytes); }
  void close_input() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }
  // The step's lines until `last` (or the end of its output).
  std::vector<std::string> lines_until(const std::string& last) {
    std::vector<std::string> lines;
    while (auto line = system::read_line(out_[0], 4096)) {
      lines.push_back(*line);
      if (*line == last || line->rfind("refused ", 0) == 0) break;
    }
    return lines;
  }
  int status() {
    close_input();
    thread_.join();
    thread_ = std::thread([] {});
    return status_;
  }
  // The step's lines until it ends of its own accord, with its input still open; nothing if it has not
  // ended within the tests' patience.
  std::optional<std::vector<std::string>> lines_until_it_ends() {
    std::vector<std::string> lines;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (read(out_[0], &c, 1) != 1) return lines;  // the step closed its output: it has ended
      if (c != '\n') {
        line += c;
      } else {
        lines.push_back(std::move(line));
        line.clear();
      }
    }
  }

 private:
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::thread thread_;
  int status_ = -1;
};

class PrivilegedStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANTA_REQUIRE(geteuid() == 0, "root, to run the privileged step");
    KORVANTA_REQUIRE(getpwnam(kTestUser) != nullptr ||
                         testing::run_program({"useradd", "--system", "--no-create-home", "--shell",
                                               "/usr/sbin/nologin", kTestUser}) == 0 ||
                         getpwnam(kTestUser) != nullptr,  // made meanwhile by a test beside this one
                     "the test user");
    user_ = getpwnam(kTestUser)->pw_uid;
    chmod(scratch_.path().c_str(), 0755);
    make_old_bundle();
    old_ = snapshot(bundle_);
    key_ = testing::SigningKey::generate(scratch_ / "keys", "maker");
    archive_ = testing::pack_sample_bundle(scratch_ / "build", "Korvanta.app");
    settings_.pubkey = key_.pubkey_setting();
    settings_.installed_version = *SemVer::parse("0.2.1");
    settings_.identifier = build_settings::kIdentifier;
    settings_.executable = bundle_ / "Contents/MacOS/korvanta";
    settings_.invoking_user = user_;
    settings_.lock_file = scratch_ / "root-data/update.lock";
  }

  void make_old_bundle() {
    testing::write_file(bundle_ / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    chmod((bundle_ / "Contents/MacOS/korvanta").c_str(), 0755);
    testing::write_file(bundle_ / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
  }

  std::string signed_request(const std::string& archive, const std::string& comment = "version:0.3.0") const {
    return format_privileged_request({key_.sign(archive, comment), archive.size()}) + archive;
  }

  // Runs the step on `input` and returns its lines up to "installed" or a refusal.
  std::vector<std::string> install(StepRun& run, const std::string& input) {
    run.send(input);
    return run.lines_until("installed");
  }

  void expect_old_bundle_and_nothing_beside() const {
    EXPECT_EQ(snapshot(bundle_), old_);
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Korvanta.app"});
  }

  testing::ScratchDir scratch_;
  fs::path apps_ = scratch_ / "Applications";
  fs::path bundle_ = apps_ / "Korvanta.app";
  uid_t user_ = 0;
  std::map<std::string, std::string> old_;
  testing::SigningKey key_;
  std::string archive_;
  PrivilegedStepSettings settings_;
};

TEST_F(PrivilegedStepTest, AGenuineNewerVersionIsInstalledAndJudgedByTheVerdict) {
  struct Case {
    const char* verdict;
    const char* answer;  // nothing for the end of the input without a verdict
    bool new_version_stays;
    bool old_bundle_kept;
  };
  const Case cases[] = {{"works\n", "discarded", true, false},
                        {"roll-back\n", "rolled-back", false, false},
                        {"", nullptr, true, true},
                        {"whatever\n", nullptr, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    fs::remove_all(apps_);
    make_old_bundle();
    StepRun run(settings_);
    const auto lines = install(run, signed_request(archive_));
    EXPECT_EQ(lines, (std::vector<std::string>{"step verified", "step unpacked", "step checked", "step durable",
                                               "step swapped", "step finished", "installed"}));
    EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
    // Root's, as the old one was, and nobody else may change it.
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      struct stat st;
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << entry.path();
      if (!S_ISLNK(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07022, 0u) << entry.path();
      }
    }
    run.send(c.verdict);
    run.close_input();
    if (c.answer) {
      EXPECT_EQ(run.lines_until(c.answer).back(), c.answer);
    }
    EXPECT_EQ(run.status(), 0);
    if (c.new_version_stays) {
      EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
    } else {
      EXPECT_EQ(snapshot(bundle_), old_);
    }
    const auto beside = names_in(apps_);
    EXPECT_EQ(beside.size(), c.old_bundle_kept ? 2u : 1u);
    if (c.old_bundle_kept) {
      // Kept with the record, for the next start of the new version to confirm.
      EXPECT_TRUE(read_handover_record(apps_ / beside.front()).has_value());
      EXPECT_EQ(snapshot(apps_ / beside.front() / "previous"), old_);
    }
  }
}

TEST_F(PrivilegedStepTest, EverythingButAGenuineNewerVersionIsRefusedAndNothingChanges) {
  const auto other_key = testing::SigningKey::generate(scratch_ / "keys", "stranger");
  std::string tampered = archive_;
  tampered[tampered.size() / 2] ^= 1;
  const std::string genuine = signed_request(archive_);
  struct Case {
    const char* what;
    std::string input;
    std::string refusal;  // the start of the text after "refused "
  };
  const std::vector<Case> cases = {
      {"another key's signature",
       format_privileged_request({other_key.sign(archive_, "version:0.3.0"), archive_.size()}) + archive_,
       "verification "},
      {"an archive changed after signing",
       format_privileged_request({key_.sign(archive_, "version:0.3.0"), tampered.size()}) + tampered,
       "verification The signature verification failed"},
      {"an older version", signed_request(archive_, "version:0.2.0"),
       "verification The update's version 0.2.0 is not newer than the installed version 0.2.1"},
      {"the installed version again", signed_request(archive_, "version:0.2.1"),
       "verification The update's version 0.2.1 is not newer than the installed version 0.2.1"},
      {"no version signed", signed_request(archive_, "timestamp:1"), "verification The update's signature names no version"},
      {"an archive shorter than announced", genuine.substr(0, genuine.size() - 10),
       "verification The update archive ended before its announced size"},
      {"an archive larger than any", "korvanta-install 1\nsignature QUJD\narchive 99999999999\n",
       "verification The update request is malformed"},
      {"another protocol", "korvanta-install 2\nsignature QUJD\narchive 3\nabc", "verification The update request is malformed"},
      {"a path for a signature", "korvanta-install 1\nsignature /etc/shadow\narchive 3\nabc", "verification "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepRun run(settings_);
    run.send(c.input);
    run.close_input();
    const auto lines = run.lines_until("installed");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("refused " + c.refusal, 0), 0u) << lines.back();
    EXPECT_EQ(run.status(), 1);
    expect_old_bundle_and_nothing_beside();
  }
}

TEST_F(PrivilegedStepTest, AWriterThatStallsAtAnyReadIsNotWaitedForLong) {
  // A process of the user may start the step itself and stop writing without ending its input. Each read
  // has its limit (short here): the step refuses, or, waiting for the verdict, leaves the new version and
  // the record for the next start, and ends; the test never closes the step's input.
  settings_.input_wait = std::chrono::milliseconds(300);
  settings_.verdict_wait = std::chrono::milliseconds(300);
  const std::string genuine = signed_request(archive_);
  const std::string request = genuine.substr(0, genuine.size() - archive_.size());
  struct Case {
    const char* what;
    std::string input;
    std::string last;  // the start of the step's last line
  };
  const std::vector<Case> cases = {
      {"no request at all", "", "refused other The update request did not arrive in time"},
      {"half a request line", request.substr(0, 30), "refused other The update request did not arrive in time"},
      {"the request without the archive", request, "refused other The update archive did not arrive in time"},
      {"half the archive", genuine.substr(0, genuine.size() - archive_.size() / 2),
       "refused other The update archive did not arrive in time"},
      {"half a verdict", genuine + "wor", "installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(apps_);
    make_old_bundle();
    StepRun run(settings_);
    run.send(c.input);
    const auto lines = run.lines_until_it_ends();
    if (!lines) {
      ADD_FAILURE() << "the step still waits for its input";
      continue;
    }
    ASSERT_FALSE(lines->empty());
    EXPECT_EQ(lines->back().rfind(c.last, 0), 0u) << lines->back();
    if (c.last != "installed") {
      EXPECT_EQ(run.status(), 1);
      expect_old_bundle_and_nothing_beside();
      continue;
    }
    EXPECT_EQ(run.status(), 0);
    EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
    const auto beside = names_in(apps_);
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_TRUE(read_handover_record(apps_ / beside.front()).has_value());
  }
}

// A process of the user may start the step itself and answer "works" at once: whatever it installs stays
// for every user. So the bundle in a genuine, newer, signed archive must also be that signed version of
// this program, startable here; one that differs in one of these points is refused before anything is
// swapped.
TEST_F(PrivilegedStepTest, ASignedBundleOfAnotherVersionProductOrPlatformIsRefused) {
  const std::string script = "#!/bin/sh\necho new\n";
  const std::string plist = testing::info_plist("korvanta", "0.3.0");
  const std::string not_startable =
      "refused other The update's executable Contents/MacOS/korvanta is not a program this computer can start: ";
  struct Case {
    const char* what;
    std::string plist, executable;
    std::string refusal;  // the start of the step's last line; empty: it installs
  };
  const std::vector<Case> cases = {
      {"an older release signed as a newer version", testing::info_plist("korvanta", "0.2.0"), script,
       "refused other The update's bundle version (CFBundleShortVersionString) is 0.2.0, but the update is version "
       "0.3.0"},
      {"another product", testing::info_plist("korvanta", "0.3.0", "com.example.other"), script,
       "refused other The update's bundle identifier (CFBundleIdentifier) is com.example.other, but this program's "
       "is " + std::string(build_settings::kIdentifier)},
      {"a program for macOS", plist, testing::mach_o_program(), not_startable + "it is a Mach-O file, a program for macOS"},
      {"a program for another machine", plist, testing::elf_of_another_machine(),
       not_startable + "it is an ELF file for another machine ("},
      {"a program of this machine", plist, testing::elf_of_this_machine(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepRun run(settings_);
    const auto lines = install(run, signed_request(testing::bundle_archive(c.plist, c.executable)));
    ASSERT_FALSE(lines.empty());
    if (c.refusal.empty()) {
      EXPECT_EQ(lines.back(), "installed");
      EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/korvanta"), c.executable);
      run.send("roll-back\n");
      EXPECT_EQ(run.status(), 0);
      expect_old_bundle_and_nothing_beside();
      continue;
    }
    EXPECT_EQ(lines.back().substr(0, c.refusal.size()), c.refusal) << lines.back();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "step swapped"), 0);
    run.close_input();
    EXPECT_EQ(run.status(), 1);
    expect_old_bundle_and_nothing_beside();
  }
}

TEST_F(PrivilegedStepTest, ItRefusesToActFromAnywhereTheUserCouldChange) {
  const fs::path other_root = scratch_ / "other";
  struct Case {
    const char* what;
    std::function<void()> make;  // changes the place around the bundle, for this case only
    std::function<void()> undo;
    std::string refusal;
  };
  const gid_t user_group = getpwnam(kTestUser)->pw_gid;
  const std::vector<Case> cases = {
      {"the bundle's folder belongs to the user", [&] { chown(apps_.c_str(), user_, 0); },
       [&] { chown(apps_.c_str(), 0, 0); }, "does not belong to root"},
      {"the executable belongs to the user", [&] { chown(settings_.executable.c_str(), user_, 0); },
       [&] { chown(settings_.executable.c_str(), 0, 0); }, "does not belong to root"},
      {"a folder above is writable by the user's group",
       [&] { chown(apps_.c_str(), 0, user_group); chmod(apps_.c_str(), 0775); },
       [&] { chown(apps_.c_str(), 0, 0); chmod(apps_.c_str(), 0755); }, "can be changed by a group of the user"},
      {"a folder above is writable by everyone", [&] { chmod(apps_.c_str(), 0777); },
       [&] { chmod(apps_.c_str(), 0755); }, "can be changed by everyone"},
      {"the executable is writable by everyone", [&] { chmod(settings_.executable.c_str(), 0757); },
       [&] { chmod(settings_.executable.c_str(), 0755); }, "can be changed by everyone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    StepRun run(settings_);
    run.send(signed_request(archive_));
    run.close_input();
    const auto lines = run.lines_until("installed");
    c.undo();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("refused permission Refusing to install as the administrator: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(c.refusal), std::string::npos) << lines.back();
    expect_old_bundle_and_nothing_beside();
  }

  // A world-writable folder with the sticky bit, root's (as /tmp is), is no way in.
  chmod(scratch_.path().c_str(), 01777);
  StepRun run(settings_);
  EXPECT_EQ(install(run, signed_request(archive_)).back(), "installed");
  run.send("works\n");
  EXPECT_EQ(run.status(), 0);
  chmod(scratch_.path().c_str(), 0755);

  // Reached through a link, or outside a bundle: refused.
  fs::create_directories(other_root);
  fs::create_directory_symlink(apps_, other_root / "link");
  for (const fs::path& executable :
       {other_root / "link/Korvanta.app/Contents/MacOS/korvanta", fs::path(scratch_ / "keys/maker.pub")}) {
    SCOPED_TRACE(executable);
    auto settings = settings_;
    settings.executable = executable;
    StepRun refused(settings);
    refused.send(signed_request(archive_));
    refused.close_input();
    EXPECT_EQ(refused.lines_until("installed").back().rfind("refused ", 0), 0u);
  }
}

// Access control lists, set with the real setfacl: an entry that lets anyone but root write the executable
// or a folder above it is a way in, whatever the mode bits show. An entry the mask holds back, root's own
// entries, and a default list (what root makes there later is created without group write, so the mask
// holds its entries back) are not.
TEST_F(PrivilegedStepTest, AnAccessControlListThatLetsAnotherUserWriteIsAWayIn) {
  auto setfacl = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "setfacl");
    return testing::run_program(arguments) == 0;
  };
  const std::string user_entry = std::string("u:") + kTestUser + ":rwx";
  KORVANTA_REQUIRE(setfacl({"-m", user_entry, scratch_.path()}) && setfacl({"-b", scratch_.path()}),
                   "setfacl (Debian's acl) on a file system with access control lists");
  const gid_t user_gid = getpwnam(kTestUser)->pw_gid;
  const std::string user_group = std::to_string(user_gid);
  const std::string user_group_name = getgrgid(user_gid) ? getgrgid(user_gid)->gr_name : user_group;
  gid_t nobodys_group = 48213;  // no group of this machine: named by its number
  while (getgrgid(nobodys_group) != nullptr) ++nobodys_group;
  struct Case {
    const char* what;
    fs::path path;
    std::vector<std::string> acl;   // setfacl's arguments before the path
    std::string refusal;            // empty: installed
    bool users_group_owns = false;  // the path's group is the user's
  };
  const fs::path macos = bundle_ / "Contents/MacOS";
  const std::vector<Case> cases = {
      {"the executable names the user with write", settings_.executable, {"-m", user_entry},
       std::string("gives the user ") + kTestUser + " write access"},
      {"the executable's folder names the user's group with write", macos, {"-m", "g:" + user_group + ":rwx"},
       "gives the group " + user_group_name + " write access"},
      {"a folder above names a group the user is not in with write", apps_,
       {"-m", "g:" + std::to_string(nobodys_group) + ":rwx"},
       "gives the group " + std::to_string(nobodys_group) + " write access"},
      {"a folder above names the user with write, the mask holds it back", apps_,
       {"-n", "-m", user_entry + ",g:" + user_group + ":rwx,m::r-x"}, ""},
      {"a folder above names root's own user and group with write", apps_, {"-m", "u:root:rwx,g:root:rwx"}, ""},
      {"the user's group owns a folder above; the mask allows write, the group's own entry does not", apps_,
       {"-m", "u:root:rwx,g::r-x"}, "", true},
      {"a folder above has a default entry for the user with write", apps_, {"-d", "-m", user_entry}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(apps_);
    make_old_bundle();
    if (c.users_group_owns) ASSERT_EQ(chown(c.path.c_str(), 0, user_gid), 0);
    std::vector<std::string> arguments = c.acl;
    arguments.push_back(c.path);
    ASSERT_TRUE(setfacl(arguments));
    StepRun run(settings_);
    run.send(signed_request(archive_));
    if (c.refusal.empty()) {
      const auto lines = run.lines_until("installed");
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "installed");
      run.send("works\n");
      EXPECT_EQ(run.status(), 0);
      // The folder, and what root made in it under the list, are no more the user's to change.
      std::vector<fs::path> paths = {apps_};
      for (const auto& entry : fs::recursive_directory_iterator(apps_)) paths.push_back(entry.path());
      for (const auto& path : paths)
        EXPECT_NE(testing::run_program({"runuser", "-u", kTestUser, "--", "test", "-w", path}), 0) << path;
      continue;
    }
    run.close_input();
    const auto lines = run.lines_until("installed");
    ASSERT_TRUE(setfacl({"-b", c.path}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("refused permission Refusing to install as the administrator: " + c.path.string() +
                                     " ", 0),
              0u)
        << lines.back();
    EXPECT_NE(lines.back().find(c.refusal), std::string::npos) << lines.back();
    expect_old_bundle_and_nothing_beside();
  }
}

}  // namespace
}  // namespace korvanta::updater
