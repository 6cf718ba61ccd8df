// What a fetch ahead leaves in its working folder, and what the next run does with it: the sweep keeps it
// until the check has answered; then the folder for the version offered is taken up (a staged tree only when
// every file is as it was recorded) and every other one goes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install_fixtures.h"
#include "support/crypto_ready.h"
#include "updater/install/staged_update.h"
#include "updater/install/working_folder.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

class StagedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(location_ / "Contents");
    testing::write_file(location_ / "Contents" / "Info.plist", "installed");
  }

  // A folder as a fetch ahead leaves it when the program ends: staged (with its tree recorded) or with a
  // partial download, unlocked.
  fs::path left_by_an_earlier_run(const std::string& version, bool staged) {
    auto folder = WorkingFolder::create(location_);
    EXPECT_TRUE(folder.ok());
    const fs::path path = folder->path();
    if (staged) {
      fs::create_directories(folder->staged() / "Contents" / "MacOS");
      testing::write_file(folder->staged() / "Contents" / "Info.plist", "new " + version);
      testing::write_file(folder->staged() / "Contents" / "MacOS" / "korvanta", "program");
      fs::create_symlink("MacOS/korvanta", folder->staged() / "Contents" / "link");
      StagedUpdate record{std::move(*folder), location_, version, 0755, false, "sig"};
      EXPECT_TRUE(record_staged(record).ok());
      record.folder.keep();
    } else {
      EXPECT_TRUE(write_fetch_ahead_record(path, {version, false, false, 0755, "sig", {}}).ok());
      testing::write_file(folder->archive(), "half an archive");
      folder->keep();
    }
    return path;
  }

  testing::ScratchDir scratch_;
  fs::path location_ = scratch_ / "Korvanta.app";
};

TEST_F(StagedUpdateTest, TheSweepKeepsAFetchAheadUntilTheCheckAnswersThenOnlyTheOneForTheVersionOfferedStays) {
  const fs::path staged = left_by_an_earlier_run("0.3.0", true);
  const fs::path partial = left_by_an_earlier_run("0.2.9", false);
  settle_working_folders(location_, {true, {}});
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(partial));

  auto taken = take_fetched_ahead(location_, {}, std::string("0.3.0"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->folder.path(), staged);
  EXPECT_EQ(taken->record.version, "0.3.0");
  EXPECT_TRUE(taken->record.staged);
  EXPECT_TRUE(staged_tree_unchanged(*taken));
  EXPECT_FALSE(fs::exists(partial)) << "a fetch ahead of a version no longer offered stays";
  // Held by this run now: a sweep leaves it alone, even one that removes fetches ahead.
  settle_working_folders(location_);
  EXPECT_TRUE(fs::exists(staged));
}

TEST_F(StagedUpdateTest, AStagedTreeChangedInAnyWayIsNoLongerTheOneRecorded) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
      {"a file's content", [](const fs::path& t) { testing::write_file(t / "Contents" / "MacOS" / "korvanta", "other"); }},
      {"a file's mode", [](const fs::path& t) { fs::permissions(t / "Contents" / "Info.plist", fs::perms::owner_all); }},
      {"a file added", [](const fs::path& t) { testing::write_file(t / "Contents" / "extra", ""); }},
      {"a file removed", [](const fs::path& t) { fs::remove(t / "Contents" / "Info.plist"); }},
      {"a link's target", [](const fs::path& t) {
         fs::remove(t / "Contents" / "link");
         fs::create_symlink("/bin/sh", t / "Contents" / "link");
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const fs::path path = left_by_an_earlier_run("0.3.0", true);
    change(path / "staged");
    auto taken = take_fetched_ahead(location_, {}, std::string("0.3.0"));
    ASSERT_TRUE(taken);
    EXPECT_FALSE(staged_tree_unchanged(*taken));
    taken->folder.remove();
  }
}

TEST_F(StagedUpdateTest, WithNothingToOfferEveryFetchAheadGoesAndASweepThatNeedNotWaitRemovesThemToo) {
  const fs::path staged = left_by_an_earlier_run("0.3.0", true);
  EXPECT_FALSE(take_fetched_ahead(location_, {}, std::nullopt));
  EXPECT_FALSE(fs::exists(staged));
  const fs::path partial = left_by_an_earlier_run("0.3.0", false);
  settle_working_folders(location_);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(location_ / "Contents" / "Info.plist"));
}

}  // namespace
}  // namespace korvanta::updater
