// The updater's settings from the configuration, and the endpoint templates they expand.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvanta::updater
