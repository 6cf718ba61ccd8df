#include <gtest/gtest.h>

#include "config/semver.h"

using korvanta::SemVer;

namespace {

SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : SemVer{};
}

TEST(SemVer, ParsesAndPrintsRoundTrip) {
  for (const char* text : {"0.2.1", "1.2.3-alpha.1", "1.2.3+build.5", "1.0.0-rc.1+sha.0a1b", "10.20.30",
                           "1.0.0-x-y-z.--", "1.0.0+001"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  SemVer p = v("1.2.3-beta.2+exp.sha");
  EXPECT_EQ(p.major, 1u);
  EXPECT_EQ(p.minor, 2u);
  EXPECT_EQ(p.patch, 3u);
  EXPECT_EQ(p.pre_release, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(p.build, (std::vector<std::string>{"exp", "sha"}));
}

TEST(SemVer, RejectsMalformedVersions) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                           "a.b.c", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text).ok()) << "accepted: '" << text << "'";
  }
}

TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
  // Each entry is strictly greater than the one before it.
  const char* ascending[] = {
      "0.2.1",
      "0.2.2-alpha",
      "0.2.2",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.1",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+1",
      "1.0.0+01",   // same value, more leading zeros ranks higher
      "1.0.0+001",
      "1.0.0+2",
      "1.0.0+a",    // alphanumeric above numeric
      "1.0.0+a.1",  // longer list above its prefix
      "1.0.0+b",
      "1.0.1",
      "1.10.0",
      "2.0.0",
  };
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_LT(v(ascending[i - 1]), v(ascending[i])) << ascending[i - 1] << " < " << ascending[i];
    EXPECT_GT(v(ascending[i]), v(ascending[i - 1])) << ascending[i] << " > " << ascending[i - 1];
  }
  EXPECT_EQ(v("1.0.0+build.1"), v("1.0.0+build.1"));
  EXPECT_EQ(v("0.2.1"), v("0.2.1"));
}

TEST(SemVer, StripsOnlyLeadingLowerCaseV) {
  EXPECT_EQ(korvanta::strip_leading_v("v0.3.0"), "0.3.0");
  EXPECT_EQ(korvanta::strip_leading_v("vvv0.3.0"), "0.3.0");
  EXPECT_EQ(korvanta::strip_leading_v("V0.3.0"), "V0.3.0");
  EXPECT_EQ(korvanta::strip_leading_v("0.3.0-dev"), "0.3.0-dev");
}

}  // namespace
