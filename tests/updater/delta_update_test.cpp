// Delta updates end to end below the program: pairs of releases, each installed once through the patch
// that the maker's tool (korvanta-delta) makes and once through the full archive made by the tar command,
// both signed by the real minisign tool and served by a real HTTPS server. Both must give the same bundle,
// byte for byte and mode for mode; every way a patch can fail must end in the full archive, in the same
// installation.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "install_fixtures.h"
#include "support/crypto_ready.h"
#include "support/https_server.h"
#include "updater/update_service.h"
#include "support/test_paths.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::ScratchDir;
using testing::snapshot;

// The bundle's own folder and everything in it.
std::map<std::string, std::string> picture(const fs::path& bundle) {
  auto out = snapshot(bundle);
  out["."] = std::to_string(testing::mode_of(bundle));
  return out;
}

// A release's bundle: Info.plist, an executable of some size, resources, a framework with its links.
void write_release(const fs::path& b, const std::string& version) {
  testing::write_file(b / "Contents/Info.plist", testing::info_plist("korvanta", version));
  std::string executable = "#!/bin/sh\necho korvanta\nexit 0\n" + testing::random_bytes(200'000, 1);
  testing::write_file(b / "Contents/MacOS/korvanta", executable);
  chmod((b / "Contents/MacOS/korvanta").c_str(), 0755);
  testing::write_file(b / "Contents/Resources/app.js", std::string(50'000, 'j') + "// old\n");
  testing::write_file(b / "Contents/Resources/icon.icns", testing::random_bytes(30'000, 2));
  testing::write_file(b / "Contents/Resources/strings/zh.txt", "检查更新…\n");
  testing::write_file(b / "Contents/Frameworks/K.framework/Versions/A/K", testing::random_bytes(40'000, 3));
  testing::write_file(b / "Contents/Frameworks/K.framework/Versions/B/K", testing::random_bytes(40'000, 4));
  fs::create_directory_symlink("A", b / "Contents/Frameworks/K.framework/Versions/Current");
  fs::create_symlink("Versions/Current/K", b / "Contents/Frameworks/K.framework/K");
  chmod(b.c_str(), 0755);
}

// Changes `count` bytes spread over a file, as a rebuild with a small change does.
void scatter_changes(const fs::path& file, int count) {
  std::string bytes = testing::read_file(file);
  for (int i = 1; i <= count; ++i) bytes[bytes.size() * i / (count + 1)] ^= 0x5A;
  testing::write_file(file, bytes);
}

class DeltaUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    key_ = testing::SigningKey::generate(scratch_ / "keys", "maker");
    write_release(old_release_, "0.2.1");
  }

  // The new release: the old one copied, then changed, then the version.
  void make_new_release(const std::function<void(const fs::path&)>& change) {
    fs::remove_all(new_release_);
    fs::create_directories(new_release_.parent_path());
    ASSERT_EQ(testing::run_program({"cp", "-a", old_release_.string(), new_release_.string()}), 0);
    change(new_release_);
    testing::write_file(new_release_ / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.2"));
  }

  // What the maker publishes: the archive (real tar) and the patch from `from_bundle` (real tool), signed.
  void publish(const fs::path& from_bundle, const std::string& from_version = "0.2.1") {
    const fs::path served = scratch_ / "served";
    fs::create_directories(served);
    archive_ = testing::tar_directory(new_release_.parent_path(), new_release_.filename());
    testing::write_file(served / "full.tar.gz", archive_);
    make_patch(from_bundle, from_version, new_release_, served / "from.kvdelta");
    patch_ = testing::read_file(served / "from.kvdelta");
    archive_signature_ = key_.sign(archive_, "timestamp:1\tversion:0.2.2");
    patch_signature_ = key_.sign(patch_, "timestamp:1\tversion:0.2.2\tfrom:" + from_version);
    server_.set_routes({{"/full.tar.gz", {{"body_file", (served / "full.tar.gz").string()}}},
                        {"/from.kvdelta", {{"body_file", (served / "from.kvdelta").string()}}}});
  }

  // The maker's tool's patch from one bundle to another, as 0.2.2.
  static void make_patch(const fs::path& from_bundle, const std::string& from_version, const fs::path& to_bundle,
                         const fs::path& patch) {
    std::string out;
    ASSERT_EQ(testing::run_program({DELTA_TOOL, "make", "--from-version", from_version, "--to-version", "0.2.2",
                                    "--level", "3", from_bundle.string(), to_bundle.string(), patch.string()},
                                   &out),
              0)
        << out;
  }

  void install_old() {
    fs::remove_all(bundle_);
    fs::create_directories(bundle_.parent_path());
    ASSERT_EQ(testing::run_program({"cp", "-a", old_release_.string(), bundle_.string()}), 0);
  }

  AvailableUpdate update(bool with_patch) const {
    AvailableUpdate u;
    u.version = "0.2.2";
    u.current_version = "0.2.1";
    u.download_url = server_.url("/full.tar.gz");
    u.signature = archive_signature_;
    if (with_patch) u.patch = PatchOffer{"0.2.1", server_.url("/from.kvdelta"), patch_signature_, patch_.size()};
    u.install_location = bundle_.string();
    return u;
  }

  // Installs and confirms; the paths the server was asked for.
  std::vector<std::string> install(const AvailableUpdate& u, bool keep_previous = false) {
    const std::size_t before = server_.requests().size();
    UpdateSettings settings;
    settings.pubkey = key_.pubkey_setting();
    settings.extra_ca_file = server_.ca_file();
    settings.resume = ResumeOptions{1, std::chrono::milliseconds(10)};
    UpdateService service(settings, {}, [](const std::vector<std::string>&) -> Result<ChildProcess> {
      return make_error("no administrator prompt expected");
    });
    auto installed = service.download_and_install(u, {}, {});
    EXPECT_TRUE(installed.ok()) << installed.error().message;
    if (installed && !keep_previous) installed->discard();
    if (installed && keep_previous) previous_ = std::make_unique<Installation>(std::move(*installed));
    std::vector<std::string> paths;
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) paths.push_back(requests[i]["path"]);
    return paths;
  }

  void expect_nothing_left_over() {
    EXPECT_TRUE(testing::is_empty_dir(tmp_)) << "something was left in TMPDIR";
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(bundle_.parent_path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Korvanta.app"}) << "something was left beside the bundle";
  }

  ScratchDir scratch_;
  fs::path tmp_ = scratch_ / "tmp";
  testing::TmpdirOverride tmpdir_{tmp_};
  fs::path old_release_ = scratch_ / "releases/0.2.1/Korvanta.app";
  fs::path new_release_ = scratch_ / "releases/0.2.2/Korvanta.app";
  fs::path bundle_ = scratch_ / "Applications/Korvanta.app";
  testing::SigningKey key_;
  std::string archive_, patch_, archive_signature_, patch_signature_;
  testing::HttpsServer server_;
  std::unique_ptr<Installation> previous_;
};

TEST_F(DeltaUpdateTest, EveryReleasePairGivesTheSameBundleThroughThePatchAsThroughTheArchive) {
  struct Pair {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Pair> pairs = {
      {"changed executable", [](const fs::path& b) { scatter_changes(b / "Contents/MacOS/korvanta", 40); }},
      {"added, removed and renamed files",
       [](const fs::path& b) {
         testing::write_file(b / "Contents/Resources/new/added.txt", "added\n");
         fs::remove(b / "Contents/Resources/strings/zh.txt");
         fs::rename(b / "Contents/Resources/icon.icns", b / "Contents/Resources/AppIcon.icns");
         // Renamed and changed: nothing of it can be taken from the old bundle by path.
         testing::write_file(b / "Contents/Resources/main.js", testing::read_file(b / "Contents/Resources/app.js") + "1;\n");
         fs::remove(b / "Contents/Resources/app.js");
       }},
      {"changed symbolic link",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Frameworks/K.framework/Versions/Current");
         fs::create_directory_symlink("B", b / "Contents/Frameworks/K.framework/Versions/Current");
       }},
      {"changed modes",
       [](const fs::path& b) {
         chmod((b / "Contents/Resources/app.js").c_str(), 0755);
         chmod((b / "Contents/MacOS/korvanta").c_str(), 0700);
         chmod((b / "Contents/Resources/strings").c_str(), 0750);
         chmod(b.c_str(), 0750);
       }},
      {"an empty folder", [](const fs::path& b) { fs::create_directories(b / "Contents/PlugIns/empty"); }},
      {"a file that becomes a folder and a folder that becomes a file",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/app.js");
         testing::write_file(b / "Contents/Resources/app.js/index.js", "folder now\n");
         fs::remove_all(b / "Contents/Resources/strings");
         testing::write_file(b / "Contents/Resources/strings", "file now\n");
       }},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    make_new_release(pair.change);
    publish(old_release_);

    install_old();
    EXPECT_EQ(install(update(false)), std::vector<std::string>{"/full.tar.gz"});
    const auto through_archive = picture(bundle_);

    install_old();
    EXPECT_EQ(install(update(true)), std::vector<std::string>{"/from.kvdelta"});
    const auto through_patch = picture(bundle_);

    EXPECT_EQ(through_patch, through_archive);
    EXPECT_EQ(through_patch.at("Contents/MacOS/korvanta"), through_archive.at("Contents/MacOS/korvanta"));
    auto released = picture(new_release_);
    EXPECT_EQ(through_patch, released);
    expect_nothing_left_over();
  }
}

TEST_F(DeltaUpdateTest, UnchangedFilesAreHardLinksToThePreviousBundleOnlyWhereTheModeIsTheSame) {
  make_new_release([](const fs::path& b) {
    scatter_changes(b / "Contents/MacOS/korvanta", 10);
    chmod((b / "Contents/Resources/app.js").c_str(), 0600);
  });
  publish(old_release_);
  install_old();
  struct stat unchanged_before, remoded_before;
  ASSERT_EQ(lstat((bundle_ / "Contents/Resources/icon.icns").c_str(), &unchanged_before), 0);
  ASSERT_EQ(lstat((bundle_ / "Contents/Resources/app.js").c_str(), &remoded_before), 0);
  install(update(true), /*keep_previous=*/true);

  struct stat unchanged, remoded;
  ASSERT_EQ(lstat((bundle_ / "Contents/Resources/icon.icns").c_str(), &unchanged), 0);
  ASSERT_EQ(lstat((bundle_ / "Contents/Resources/app.js").c_str(), &remoded), 0);
  EXPECT_EQ(unchanged.st_ino, unchanged_before.st_ino);
  EXPECT_NE(remoded.st_ino, remoded_before.st_ino);
  EXPECT_EQ(testing::mode_of(bundle_ / "Contents/Resources/app.js"), 0600u);

  // Rolled back, the previous bundle is whole: a shared file was never written through.
  ASSERT_TRUE(previous_->roll_back().ok());
  previous_.reset();
  EXPECT_EQ(picture(bundle_), picture(old_release_));
  expect_nothing_left_over();
}

TEST_F(DeltaUpdateTest, AnyFailureOfThePatchFallsBackToTheFullArchiveInTheSameInstallation) {
  make_new_release([](const fs::path& b) {
    scatter_changes(b / "Contents/MacOS/korvanta", 20);
    testing::write_file(b / "Contents/Resources/added.txt", "added\n");
  });
  publish(old_release_);
  const fs::path served = scratch_ / "served";
  const std::string good_patch = patch_;
  const std::string good_signature = patch_signature_;

  // The same new release, patched from another one (0.2.0).
  const fs::path other_release = scratch_ / "releases/0.2.0/Korvanta.app";
  write_release(other_release, "0.2.0");
  testing::write_file(other_release / "Contents/Resources/app.js", "older\n");
  publish(other_release, "0.2.0");
  testing::write_file(served / "other.kvdelta", patch_);
  const std::string other_signature = patch_signature_;
  const std::string other_unnamed_signature = key_.sign(patch_, "version:0.2.2");  // no "from:" in it

  std::string flipped = good_patch;
  flipped[flipped.size() / 2] ^= 0x01;
  testing::write_file(served / "flipped.kvdelta", flipped);
  // Signed as it is, but cut short: the signature holds and the reader must refuse it.
  const std::string cut = good_patch.substr(0, good_patch.size() - 100);
  testing::write_file(served / "cut.kvdelta", cut);
  testing::write_file(served / "good.kvdelta", good_patch);

  struct Case {
    std::string name;
    json route;
    std::string signature;
    std::function<void()> before = [] {};
    std::optional<std::uint64_t> size = std::nullopt;  // as the manifest announces it
  };
  const std::vector<Case> cases = {
      {"the installed bundle has one file modified", {{"body_file", (served / "good.kvdelta").string()}}, good_signature,
       [this] { testing::write_file(bundle_ / "Contents/Resources/icon.icns", "changed by someone\n"); }},
      {"an installed file replaced by a link to the same content",
       {{"body_file", (served / "good.kvdelta").string()}}, good_signature,
       [this] {
         fs::rename(bundle_ / "Contents/Resources/app.js", scratch_ / "app.js");
         fs::create_symlink(scratch_ / "app.js", bundle_ / "Contents/Resources/app.js");
       }},
      {"a corrupted patch", {{"body_file", (served / "flipped.kvdelta").string()}}, good_signature},
      {"a patch from another version", {{"body_file", (served / "other.kvdelta").string()}}, other_signature},
      {"a patch from another version, its signature naming none", {{"body_file", (served / "other.kvdelta").string()}},
       other_unnamed_signature},
      {"a signed patch that is cut short", {{"body_file", (served / "cut.kvdelta").string()}},
       key_.sign(cut, "version:0.2.2\tfrom:0.2.1")},
      {"a patch signed for another release", {{"body_file", (served / "good.kvdelta").string()}},
       key_.sign(good_patch, "version:0.2.3\tfrom:0.2.1")},
      {"a patch server that answers 404", {{"status", 404}, {"body", "not here"}}, good_signature},
      {"a patch longer than the manifest announced", {{"body_file", (served / "good.kvdelta").string()}},
       good_signature, [] {}, good_patch.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_old();
    c.before();
    server_.set_routes({{"/full.tar.gz", {{"body_file", (served / "full.tar.gz").string()}}}, {"/from.kvdelta", c.route}});
    AvailableUpdate u = update(true);
    u.patch->signature = c.signature;
    u.patch->size = c.size;
    EXPECT_EQ(install(u), (std::vector<std::string>{"/from.kvdelta", "/full.tar.gz"}));
    EXPECT_EQ(picture(bundle_), picture(new_release_));
    expect_nothing_left_over();
  }
}

// The bundle a signed patch builds is checked as an unpacked one is: one that is another version, another
// product, or a program for another platform is not installed; the full archive is, in the same installation.
TEST_F(DeltaUpdateTest, APatchThatBuildsABundleOfAnotherVersionProductOrPlatformFallsBackToTheArchive) {
  make_new_release([](const fs::path& b) { scatter_changes(b / "Contents/MacOS/korvanta", 10); });
  publish(old_release_);
  const fs::path served = scratch_ / "served";
  const fs::path other = scratch_ / "releases/other/Korvanta.app";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // of the new release, for the patch alone
  };
  const std::vector<Case> cases = {
      {"another version",
       [](const fs::path& b) { testing::write_file(b / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.3")); }},
      {"another product",
       [](const fs::path& b) {
         testing::write_file(b / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.2", "com.example.other"));
       }},
      {"a program for macOS",
       [](const fs::path& b) { testing::write_file(b / "Contents/MacOS/korvanta", testing::mach_o_program()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(other);
    fs::create_directories(other.parent_path());
    ASSERT_EQ(testing::run_program({"cp", "-a", new_release_.string(), other.string()}), 0);
    c.change(other);
    make_patch(old_release_, "0.2.1", other, served / "other.kvdelta");
    const std::string patch = testing::read_file(served / "other.kvdelta");
    server_.set_routes({{"/full.tar.gz", {{"body_file", (served / "full.tar.gz").string()}}},
                        {"/from.kvdelta", {{"body_file", (served / "other.kvdelta").string()}}}});
    install_old();
    AvailableUpdate u = update(true);
    u.patch->signature = key_.sign(patch, "version:0.2.2\tfrom:0.2.1");
    EXPECT_EQ(install(u), (std::vector<std::string>{"/from.kvdelta", "/full.tar.gz"}));
    EXPECT_EQ(picture(bundle_), picture(new_release_));
    expect_nothing_left_over();
  }
}

}  // namespace
}  // namespace korvanta::updater
