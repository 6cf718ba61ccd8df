// Power cuts during and after an installation, on a real ext4 file system in an image file: at a chosen
// moment the file system is shut down without flushing its journal (everything not yet on disk is lost,
// as when the power goes), then mounted again. Each time the install location must hold the complete old
// or the complete new bundle, byte for byte and mode for mode, and the next start of the program must
// finish or sweep what was left (once a roll-back has begun, put the old bundle back): afterwards nothing
// but the bundle is beside it.
//
// The image is mounted with commit=1, so that the journal commits what the installation did within a
// second; where a moment asks for it, the test forces that commit at once (an fsync of a file of its own,
// which commits the whole running transaction) instead of waiting for the timer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>

#include "install_driver_process.h"
#include "install_fixtures.h"
#include "support/https_server.h"
#include "support/prerequisite.h"
#include "support/test_paths.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using testing::Driver;
using testing::snapshot;

// Not in bookworm's headers: the ext4 shutdown ioctl and its flag that drops the journal's tail.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, __u32);
constexpr __u32 kShutdownWithoutLogFlush = 2;

constexpr int kRunsPerMoment = 3;

struct Moment {
  const char* name;
  const char* pause_at;  // a step of the installation, or "installed": it returned, the old version watching
  bool journal_committed;
  bool two_renames = false;  // as on a file system that cannot swap two folders in one step
  bool rolls_back = false;   // the new version is taken as one that did not start: the old one goes back
};

const Moment kMoments[] = {
    {"downloaded", "downloaded", false},
    {"verified", "verified", false},
    {"unpacked", "unpacked", false},
    {"checked", "checked", false},
    {"made durable", "durable", false},
    {"swapped", "swapped", false},
    {"swapped, journal committed", "swapped", true},
    {"returned", "installed", false},
    {"returned, journal committed", "installed", true},
    // Between the two renames the location is empty for a moment; the old bundle waits, on disk, for the
    // next start of any copy of the program to put it back (or for a person).
    {"two renames: moved aside, journal committed", "moved-aside", true, true},
    {"two renames: returned, journal committed", "installed", true, true},
    // The roll-back's mark is on disk before anything moves: the next start puts the old bundle back, even
    // when it is the version that did not start that runs, and never confirms it.
    {"rolling back: marked", "rolling-back", false, false, true},
};

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANTA_REQUIRE(geteuid() == 0, "root, to mount a file system image");
    image_ = scratch_ / "disk.img";
    mount_point_ = scratch_ / "mnt";
    fs::create_directories(mount_point_);
    KORVANTA_REQUIRE(format_and_mount(), "a loop device, to mount an ext4 image");
    unmount();

    key_ = testing::SigningKey::generate(scratch_ / "keys", "maker");
    const std::string archive = pack_new_bundle(scratch_ / "build");
    testing::write_file(scratch_ / "served/k.tar.gz", archive);
    signature_ = key_.sign(archive, "version:0.3.0");
    server_.set_routes({{"/k.tar.gz", {{"body_file", (scratch_ / "served/k.tar.gz").string()}}}});

    // What the new bundle looks like once installed: an installation nobody stopped.
    const fs::path reference = scratch_ / "reference/Korvanta.app";
    make_old_bundle(reference);
    old_ = snapshot(reference);
    Driver driver(args(reference), std::nullopt, scratch_ / "reference");
    ASSERT_EQ(driver.finish(), 0) << driver.output();
    new_ = snapshot(reference);
  }

  void TearDown() override {
    if (mounted_) unmount();
  }

  // A bundle of some hundreds of files, as a real one has, with its own version.
  static std::string pack_new_bundle(const fs::path& parent) {
    const fs::path b = parent / "Korvanta.app";
    testing::write_file(b / "Contents/MacOS/korvanta", "#!/bin/sh\necho new\n" + std::string(200000, '#'));
    chmod((b / "Contents/MacOS/korvanta").c_str(), 0755);
    testing::write_file(b / "Contents/Info.plist", testing::info_plist("korvanta", "0.3.0"));
    for (int i = 0; i < 300; ++i)
      testing::write_file(b / "Contents/Resources" / ("r" + std::to_string(i) + ".txt"),
                          "resource " + std::to_string(i) + " of 0.3.0\n" + std::string(4000 + i, 'n'));
    fs::create_symlink("MacOS/korvanta", b / "Contents/current");
    return testing::tar_directory(parent, "Korvanta.app");
  }

  static void make_old_bundle(const fs::path& at) {
    testing::write_file(at / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n" + std::string(100000, '#'));
    chmod((at / "Contents/MacOS/korvanta").c_str(), 0755);
    testing::write_file(at / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    for (int i = 0; i < 200; ++i)
      testing::write_file(at / "Contents/Resources" / ("o" + std::to_string(i) + ".txt"),
                          "resource " + std::to_string(i) + " of 0.2.1\n" + std::string(3000 + i, 'o'));
  }

  std::vector<std::string> args(const fs::path& location) const {
    return {"--location", location.string(), "--url", server_.url("/k.tar.gz"), "--ca", server_.ca_file(),
            "--pubkey", key_.pubkey_setting(), "--signature", signature_, "--version", "0.3.0"};
  }

  bool format_and_mount() {
    if (testing::run_program({"truncate", "-s", "96M", image_}) != 0) return false;
    if (testing::run_program({"mkfs.ext4", "-q", "-F", image_}) != 0) return false;
    return mount("commit=1");
  }
  bool mount(const std::string& options = {}) {
    std::vector<std::string> argv = {"mount", "-o", "loop" + (options.empty() ? "" : "," + options), image_,
                                     mount_point_};
    mounted_ = testing::run_program(argv) == 0;
    return mounted_;
  }
  void unmount() {
    testing::run_program({"umount", mount_point_});
    mounted_ = false;
  }

  // An fsync of a file of the test's own commits the file system's running journal transaction: every
  // rename and new entry the installation made so far, and only the file data already written out.
  void commit_journal() {
    const fs::path marker = mount_point_ / ("commit-" + std::to_string(++commits_));
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }

  void cut_the_power() {
    int fd = open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    __u32 flags = kShutdownWithoutLogFlush;
    ASSERT_EQ(ioctl(fd, kExt4Shutdown, &flags), 0) << "the ext4 shutdown ioctl";
    close(fd);
  }

  testing::ScratchDir scratch_;
  fs::path image_, mount_point_;
  bool mounted_ = false;
  int commits_ = 0;
  testing::SigningKey key_;
  std::string signature_;
  testing::HttpsServer server_;
  std::map<std::string, std::string> old_, new_;
};

TEST_F(PowerCutTest, EveryMomentLeavesACompleteBundleAndTheNextStartCleansUp) {
  std::ostringstream report;
  for (const Moment& moment : kMoments) {
    int found_old = 0, found_new = 0;
    for (int run = 0; run < kRunsPerMoment; ++run) {
      SCOPED_TRACE(std::string(moment.name) + ", run " + std::to_string(run + 1));
      ASSERT_TRUE(format_and_mount());
      const fs::path apps = mount_point_ / "Applications";
      const fs::path bundle = apps / "Korvanta.app";
      make_old_bundle(bundle);
      fs::create_directories(mount_point_ / "tmp");
      testing::run_program({"sync", "-f", mount_point_});  // installed long ago: on disk

      {
        auto a = args(bundle);
        if (std::string(moment.pause_at) == "installed")
          a.push_back("--hold");
        else
          a.insert(a.end(), {"--pause-at", moment.pause_at});
        if (moment.two_renames) a.push_back("--no-exchange");
        if (moment.rolls_back) a.push_back("--roll-back");
        Driver installing(a, std::nullopt, mount_point_ / "tmp");
        ASSERT_TRUE(installing.wait_for(std::string(moment.pause_at) == "installed" ? "installed" : "paused"))
            << installing.output();
        if (moment.journal_committed) commit_journal();
        cut_the_power();
        installing.kill_now();
      }
      unmount();
      ASSERT_TRUE(mount());

      auto after = snapshot(bundle);
      if (after.empty() && moment.two_renames) {
        // Nothing at the location: the old bundle must be whole in the working folder, and goes back.
        testing::run_program({std::string(INSTALL_DRIVER), "--location", bundle.string(), "--settle"});
        after = snapshot(bundle);
        EXPECT_EQ(after, old_) << "the old bundle did not come back whole";
      }
      const bool is_old = after == old_, is_new = after == new_;
      EXPECT_TRUE(is_old || is_new) << "neither the complete old nor the complete new bundle at the location";
      found_old += is_old;
      found_new += is_new;

      // The next start of the program at the location (the new version reaching Ready with nobody
      // watching it, or the old one) finishes the hand-over or sweeps the remains.
      Driver next({"--location", bundle.string(), "--settle"}, std::nullopt, mount_point_ / "tmp");
      EXPECT_EQ(next.finish(), 0) << next.output();
      if (moment.rolls_back) {
        EXPECT_EQ(snapshot(bundle), old_) << "the next start did not put the old bundle back";
      } else {
        EXPECT_EQ(snapshot(bundle), after) << "the next start changed the bundle";
      }
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(apps)) beside.push_back(e.path().filename());
      EXPECT_EQ(beside, std::vector<std::string>{"Korvanta.app"}) << "left beside the bundle";
      EXPECT_TRUE(fs::is_empty(mount_point_ / "tmp")) << "left in the temporary directory";
      unmount();
    }
    report << "  " << moment.name << ": " << found_old << " old, " << found_new << " new, "
           << (kRunsPerMoment - found_old - found_new) << " broken\n";
  }
  std::cout << "power cuts, " << kRunsPerMoment << " runs per moment:\n" << report.str();
}

}  // namespace
}  // namespace korvanta::updater
