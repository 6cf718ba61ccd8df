// Where the running program is installed: only the executable of a real bundle has a location to update.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/scratch.h"
#include "updater/install/install_location.h"

namespace korvanta::updater {
namespace {

TEST(InstallLocationTest, OnlyAnExecutableOfARealBundleHasOne) {
  namespace fs = std::filesystem;
  const testing::ScratchDir scratch("korvanta-location");
  const fs::path& root = scratch.path();
  auto make_bundle = [&](const fs::path& bundle, bool with_plist) {
    fs::create_directories(bundle / "Contents/MacOS/sub");
    if (with_plist) testing::write_file(bundle / "Contents/Info.plist", "<plist/>");
  };
  make_bundle(root / "Korvanta.app", true);
  make_bundle(root / "NoPlist.app", false);
  make_bundle(root / "Contents/MacOSX-tools/Plain", true);  // "Contents/MacOS" as mere text in a path
  fs::create_directories(root / "bin");
  make_bundle(root / "app-without-suffix", true);

  const struct {
    fs::path executable;
    std::optional<fs::path> location;
  } cases[] = {
      {root / "Korvanta.app/Contents/MacOS/korvanta", root / "Korvanta.app"},
      {root / "Korvanta.app/Contents/MacOS/sub/korvanta", std::nullopt},  // not directly in MacOS
      {root / "NoPlist.app/Contents/MacOS/korvanta", std::nullopt},       // no Info.plist
      {root / "Contents/MacOSX-tools/Plain/Contents/MacOS/korvanta", std::nullopt},  // not a .app
      {root / "app-without-suffix/Contents/MacOS/korvanta", std::nullopt},
      {root / "bin/korvanta", std::nullopt},  // a plain folder is never replaced
      {"/korvanta", std::nullopt},
      {"Korvanta.app/Contents/MacOS/korvanta", std::nullopt},  // relative
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = install_location_for(c.executable.string());
    if (!c.location) {
      ASSERT_FALSE(r.ok()) << c.executable;
      EXPECT_EQ(r.error().message, "Failed to determine updater package extract path.");
    } else {
      ASSERT_TRUE(r.ok()) << c.executable;
      EXPECT_EQ(*r, c.location->string()) << c.executable;
    }
  }
}

}  // namespace
}  // namespace korvanta::updater
