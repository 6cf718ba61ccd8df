// Room on disk for an installation, asked before the download: through the free-space figure's seam, at
// the boundary, and for real on small tmpfs mounts, beside the bundle and (the administrator path) in the
// temporary directory. A refusal sends no request and leaves the bundle as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/build_settings.h"
#include "install_fixtures.h"
#include "support/crypto_ready.h"
#include "support/https_server.h"
#include "support/prerequisite.h"
#include "system/disk_space.h"
#include "updater/install/installer.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using testing::snapshot;

using testing::kMiB;
using testing::names_in;

// A tmpfs of `size` mounted for the object's lifetime (as root).
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = testing::run_program({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", at}) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) testing::run_program({"umount", at_});
  }
  bool mounted() const { return mounted_; }
  bool make_read_only() const { return testing::run_program({"mount", "-o", "remount,ro", at_}) == 0; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class SpaceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    key_ = testing::SigningKey::generate(scratch_ / "keys", "maker");
    archive_ = testing::pack_sample_bundle(scratch_ / "build", "Korvanta.app");
    testing::write_file(scratch_ / "served/k.tar.gz", archive_);
    server_.set_routes({{"/k.tar.gz", {{"body_file", (scratch_ / "served/k.tar.gz").string()}}}});
  }

  static void make_old_bundle(const fs::path& at) {
    testing::write_file(at / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    testing::write_file(at / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    testing::write_file(at / "Contents/Resources/data", testing::random_bytes(100'000, 3));
    chmod((at / "Contents/MacOS/korvanta").c_str(), 0755);
  }

  Result<Installation> install(const fs::path& location, std::optional<std::uint64_t> size,
                               const FreeSpaceProbe& probe = system::free_space) const {
    ArchiveSource source;
    source.url = server_.url("/k.tar.gz");
    source.http.extra_ca_file = server_.ca_file();
    source.http.stall_timeout = std::chrono::seconds(5);
    source.pubkey = key_.pubkey_setting();
    source.signature = key_.sign(archive_, "version:0.3.0");
    source.announced_version = "0.3.0";
    source.identifier = build_settings::kIdentifier;
    source.size.announced = size;
    InstallHooks hooks;
    hooks.privileged = [](const std::vector<std::string>&) -> Result<ChildProcess> {
      return make_error("no administrator prompt expected");
    };
    hooks.lock_file = scratch_ / "data/update.lock";
    hooks.free_space = probe;
    return download_and_install_archive(source, location, hooks);
  }

  // The refusal for `folder`, needing `needed`; what is free is at most what that file system has now.
  static void expect_refusal(const Error& error, const fs::path& folder, const std::string& needed) {
    EXPECT_EQ(error.kind, ErrorKind::NoSpace);
    const std::string start = "There is not enough free space in " + folder.string() + " for the update: it needs " +
                              needed + ", and only ";
    const std::string end = " are free";
    ASSERT_EQ(error.message.rfind(start, 0), 0u) << error.message;
    ASSERT_GT(error.message.size(), start.size() + end.size()) << error.message;
    EXPECT_EQ(error.message.substr(error.message.size() - end.size()), end) << error.message;
    auto now = system::free_space(folder);
    ASSERT_TRUE(now.ok());
    const std::string figure = error.message.substr(start.size(), error.message.size() - start.size() - end.size());
    EXPECT_TRUE(figure.find("KiB") != std::string::npos && std::stod(figure) * 1024 <= static_cast<double>(*now))
        << figure << " free, now " << *now;
  }

  testing::ScratchDir scratch_;
  fs::path tmp_ = scratch_ / "tmp";
  testing::TmpdirOverride tmpdir_{tmp_};
  testing::SigningKey key_;
  std::string archive_;
  testing::HttpsServer server_;
};

TEST_F(SpaceCheckTest, TheArchiveTheInstalledBundleAndATenthMustFitBesideTheBundle) {
  const fs::path bundle = scratch_ / "Applications/Korvanta.app";
  make_old_bundle(bundle);
  const auto old = snapshot(bundle);
  const std::uint64_t installed = system::bytes_on_disk(bundle);
  ASSERT_GT(installed, 100'000u);
  const std::uint64_t archive = 5 * kMiB;
  const std::uint64_t needed = archive + installed + installed / 10;

  // One byte short: refused before any request, the figures in the text.
  std::vector<fs::path> asked;
  auto probe = [&](std::uint64_t free) {
    return [&asked, free](const fs::path& folder) -> Result<std::uint64_t> {
      asked.push_back(folder);
      return free;
    };
  };
  auto refused = install(bundle, archive, probe(needed - 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::NoSpace);
  EXPECT_EQ(refused.error().message, "There is not enough free space in " + bundle.parent_path().string() +
                                         " for the update: it needs " + size_text(needed, true) + ", and only " +
                                         size_text(needed - 1, false) + " are free");
  EXPECT_EQ(asked, std::vector<fs::path>{bundle.parent_path()});
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(snapshot(bundle), old);
  EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"Korvanta.app"});

  // Exactly enough: it installs (the announced size is the archive's own here).
  auto fits = install(bundle, archive_.size(), probe(archive_.size() + installed + installed / 10));
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  fits->discard();
  EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
}

TEST(SpaceTextTest, SizesReadForAPersonRoundedTowardsTheSafeSide) {
  struct Case {
    std::uint64_t bytes;
    bool up;
    const char* text;
  };
  const Case cases[] = {
      {0, true, "0 bytes"},
      {1023, false, "1023 bytes"},
      {1024, true, "1.0 KiB"},
      {1025, true, "1.1 KiB"},
      {1025, false, "1.0 KiB"},
      {kMiB - 1, false, "1023.9 KiB"},
      {63 * kMiB + kMiB / 2, true, "63.5 MiB"},
      {std::uint64_t{4} << 30, false, "4.0 GiB"},
      {(std::uint64_t{4} << 30) + 1, true, "4.1 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes, c.up), c.text) << c.bytes << (c.up ? " up" : " down");
}

TEST_F(SpaceCheckTest, ASmallFileSystemIsRefusedBeforeTheDownloadOnEitherPath) {
  KORVANTA_REQUIRE(geteuid() == 0, "root, to mount small file systems");
  const std::uint64_t archive = 2 * kMiB;  // as announced; what is served is far smaller

  // This user's own path: the bundle on a 1 MiB file system.
  {
    SmallFileSystem small(scratch_ / "small", "1m");
    KORVANTA_REQUIRE(small.mounted(), "a tmpfs mount");
    const fs::path bundle = scratch_ / "small/Applications/Korvanta.app";
    make_old_bundle(bundle);
    const auto old = snapshot(bundle);
    const std::uint64_t installed = system::bytes_on_disk(bundle);
    auto r = install(bundle, archive);
    ASSERT_FALSE(r.ok());
    // What is free is what is left once the working folder is made: a little less than now.
    expect_refusal(r.error(), bundle.parent_path(), size_text(archive + installed + installed / 10, true));
    EXPECT_EQ(snapshot(bundle), old);
    EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"Korvanta.app"});
    EXPECT_TRUE(server_.requests().empty());
  }

  // The administrator path: the bundle's file system is not writable, so the download would go to the
  // temporary directory, which is a 1 MiB file system.
  {
    SmallFileSystem apps(scratch_ / "system", "64m");
    KORVANTA_REQUIRE(apps.mounted(), "a tmpfs mount");
    const fs::path bundle = scratch_ / "system/Applications/Korvanta.app";
    make_old_bundle(bundle);
    const auto old = snapshot(bundle);
    ASSERT_TRUE(apps.make_read_only());
    const fs::path small_tmp = scratch_ / "small-tmp";
    SmallFileSystem small(small_tmp, "1m");
    KORVANTA_REQUIRE(small.mounted(), "a tmpfs mount");
    testing::TmpdirOverride on_small(small_tmp);
    auto r = install(bundle, archive);
    ASSERT_FALSE(r.ok());
    expect_refusal(r.error(), small_tmp, "2.0 MiB");
    EXPECT_EQ(snapshot(bundle), old);
    EXPECT_TRUE(fs::is_empty(small_tmp));
    EXPECT_TRUE(server_.requests().empty());
  }
}

// A fetch ahead asks the same before a byte: short of room, it downloads nothing and leaves nothing, and
// the program falls back to offering first.
TEST_F(SpaceCheckTest, AFetchAheadWithoutRoomForTheInstallationDownloadsNothing) {
  const fs::path bundle = scratch_ / "Applications/Korvanta.app";
  make_old_bundle(bundle);
  const std::uint64_t installed = system::bytes_on_disk(bundle);
  const std::uint64_t archive = 5 * kMiB;
  ArchiveSource source;
  source.url = server_.url("/k.tar.gz");
  source.http.extra_ca_file = server_.ca_file();
  source.size.announced = archive;
  source.announced_version = "0.3.0";
  InstallHooks hooks;
  hooks.free_space = [&](const fs::path&) -> Result<std::uint64_t> { return archive + installed + installed / 10 - 1; };
  StageOptions ahead;
  ahead.ahead = true;
  auto staged = stage_update(source, bundle, hooks, std::move(ahead));
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().kind, ErrorKind::NoSpace);
  EXPECT_TRUE(server_.requests().empty());
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(bundle.parent_path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"Korvanta.app"});
}

}  // namespace
}  // namespace korvanta::updater
