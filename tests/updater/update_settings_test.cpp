// The pieces of the check that need no server: settings validation, endpoint templates, RFC 3339 dates
// and the install location.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "updater/install/install_location.h"
#include "updater/check/rfc3339.h"
#include "updater/update_service.h"
#include "updater/update_settings.h"

namespace korvanta::updater {
namespace {

using nlohmann::json;

const char* kHttpsText = "The configured updater endpoint must use a secure protocol like `https`.";

TEST(UpdateSettingsTest, FromConfig) {
  auto current = *SemVer::parse("0.2.1");
  auto ok = UpdateSettings::from_config(
      {{"endpoints", {"https://releases.example.test/korvanta/stable/macos/latest.json", "https://b.test/{{target}}"}},
       {"pubkey", "KEY"}},
      current);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  ASSERT_EQ(ok->endpoints.size(), 2u);
  EXPECT_EQ(ok->endpoints[0].str(), "https://releases.example.test/korvanta/stable/macos/latest.json");
  EXPECT_EQ(ok->pubkey, "KEY");
  EXPECT_EQ(ok->current_version, current);
  EXPECT_EQ(ok->arch, "x86_64");
  EXPECT_EQ(ok->os, "darwin");
  EXPECT_EQ(ok->installer_kind, "app");
  EXPECT_TRUE(ok->headers.empty());
  EXPECT_FALSE(ok->proxy || ok->timeout_ms);

  struct Bad {
    json entry;
    std::string error;
  };
  const Bad bad[] = {
      {{{"endpoints", {"http://releases.example.test/latest.json"}}, {"pubkey", "K"}}, kHttpsText},
      {{{"endpoints", {"https://ok.test/a", "ftp://files.test/latest.json"}}, {"pubkey", "K"}}, kHttpsText},
      {{{"endpoints", {"latest.json"}}, {"pubkey", "K"}}, Url::parse("latest.json").error().message},
      {{{"pubkey", "K"}}, "missing field `endpoints`"},
      {{{"endpoints", json::array()}}, "missing field `pubkey`"},
      {{{"endpoints", "https://a.test"}, {"pubkey", "K"}}, "invalid type: string, expected an array of URLs for `endpoints`"},
      {{{"endpoints", json::array()}, {"pubkey", 5}}, "invalid type: number, expected a string for `pubkey`"},
  };
  for (const auto& b : bad) {
    auto r = UpdateSettings::from_config(b.entry, current);
    ASSERT_FALSE(r.ok()) << b.entry.dump();
    EXPECT_EQ(r.error().message, b.error) << b.entry.dump();
  }
}

TEST(ExpandEndpointTest, ReplacesBothSpellingsInOrder) {
  UpdateSettings s;
  s.current_version = *SemVer::parse("1.2.3+build");
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://u.test/latest.json", "https://u.test/latest.json"},
      {"https://u.test/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}",
       "https://u.test/darwin-x86_64-app/1.2.3%2Bbuild"},
      {"https://u.test/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D?a={{arch}}&a={{arch}}",
       "https://u.test/darwin/1.2.3%2Bbuild?a=x86_64&a=x86_64"},
      // Lower-case escapes are not a variable.
      {"https://u.test/%7b%7btarget%7d%7d", "https://u.test/%7b%7btarget%7d%7d"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_endpoint(c.in, s), c.out) << c.in;
}

TEST(Rfc3339Test, AcceptsValidDateTimes) {
  const char* valid[] = {"2024-05-01T10:20:30Z", "2024-05-01t10:20:30z", "2024-02-29T00:00:00+00:00",
                         "2000-02-29T23:59:59.123456789123-23:59", "2016-12-31T23:59:60Z",
                         "2017-01-01T08:59:60+09:00", "0001-01-01T00:00:00.0Z"};
  for (const char* text : valid) EXPECT_TRUE(parse_rfc3339(text).ok()) << text;
  auto dt = parse_rfc3339("2024-05-01T10:20:30.25-07:30");
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(dt->year, 2024);
  EXPECT_EQ(dt->second, 30);
  EXPECT_EQ(dt->nanosecond, 250000000u);
  EXPECT_EQ(dt->offset_minutes, -450);
}

TEST(Rfc3339Test, RejectsEverythingElse) {
  const struct {
    const char* text;
    const char* message;
  } invalid[] = {
      {"", "premature end of input while parsing the year"},
      {"2024-05-01", "premature end of input, expected \"T\""},
      {"2024-05-01 10:20:30Z", "expected \"T\" at position 10"},
      {"2024-5-01T10:20:30Z", "the month component could not be parsed"},
      {"2024-13-01T10:20:30Z", "the month component is out of range"},
      {"2023-02-29T10:20:30Z", "the day component is out of range"},
      {"1900-02-29T10:20:30Z", "the day component is out of range"},
      {"2024-04-31T10:20:30Z", "the day component is out of range"},
      {"2024-05-01T24:00:00Z", "the hour component is out of range"},
      {"2024-05-01T10:60:00Z", "the minute component is out of range"},
      {"2024-05-01T10:20:60Z", "the second component is out of range"},
      {"2024-05-01T10:20:30.Z", "the subsecond component could not be parsed"},
      {"2024-05-01T10:20:30", "premature end of input, expected an offset (\"Z\", \"+\" or \"-\")"},
      {"2024-05-01T10:20:30+0100", "expected \":\" at position 22"},
      {"2024-05-01T10:20:30+24:00", "the offset hour component is out of range"},
      {"2024-05-01T10:20:30Z ", "unexpected trailing characters; the end of input was expected"},
  };
  for (const auto& c : invalid) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(InstallLocationTest, OnlyAnExecutableOfARealBundleHasOne) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/korvanta-location-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  auto make_bundle = [&](const fs::path& bundle, bool with_plist) {
    fs::create_directories(bundle / "Contents/MacOS/sub");
    if (with_plist) std::ofstream(bundle / "Contents/Info.plist") << "<plist/>";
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
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvanta::updater
