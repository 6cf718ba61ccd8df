// The "patches" member of a manifest: the patch from the running version is found in the chosen entry,
// and whatever is wrong with the member never costs the update its full archive.

#include <gtest/gtest.h>

#include "updater/update_service.h"

namespace korvanta::updater {
namespace {

// Each row's manifest goes straight through parse_manifest_body, interpret_manifest and
// decide_update, without a server, for an install running 0.2.1. Whatever the patches member
// holds, the update must come out with the full archive's URL; the row then says which patch, if
// any, must accompany it. The row descriptions also serve as test names once their punctuation and
// spaces are replaced.
struct PatchCase {
  const char* name;
  const char* manifest;
  const char* patch_url;  // nullptr: no patch offered (the full archive still is)
};

// An entry matches on the whole version, so one from 0.2.1-beta.1 is no patch for 0.2.1. In the
// malformed row a number, an entry without a signature and one with a bad URL are skipped in turn,
// and the fourth is still chosen: an unreadable size doesn't disqualify a patch.
const PatchCase kPatchCases[] = {
    {"the patch from the running version, among others",
     R"({"version":"0.2.2","platforms":{"darwin-x86_64-app":{"url":"https://a.test/full","signature":"F","patches":[
         {"from":"0.2.0","url":"https://a.test/from-0.2.0","signature":"S0","size":10},
         {"from":"0.2.1","url":"https://a.test/from-0.2.1","signature":"S1","size":20}]}}})",
     "https://a.test/from-0.2.1"},
    {"a leading v in from", R"({"version":"0.2.2","platforms":{"darwin-x86_64":{"url":"https://a.test/full",
         "signature":"F","patches":[{"from":"v0.2.1","url":"https://a.test/p","signature":"S"}]}}})",
     "https://a.test/p"},
    {"flat form: at the top level",
     R"({"version":"0.2.2","url":"https://a.test/full","signature":"F",
         "patches":[{"from":"0.2.1","url":"https://a.test/p","signature":"S"}]})",
     "https://a.test/p"},
    {"only in the entry that was not chosen",
     R"({"version":"0.2.2","platforms":{"darwin-x86_64-app":{"url":"https://a.test/full","signature":"F"},
         "darwin-x86_64":{"url":"https://a.test/x","signature":"X","patches":[{"from":"0.2.1","url":"https://a.test/p","signature":"S"}]}}})",
     nullptr},
    {"at the top level of the per-platform form",
     R"({"version":"0.2.2","patches":[{"from":"0.2.1","url":"https://a.test/p","signature":"S"}],
         "platforms":{"darwin-x86_64":{"url":"https://a.test/full","signature":"F"}}})",
     nullptr},
    {"only from another version", R"({"version":"0.2.2","url":"https://a.test/full","signature":"F",
         "patches":[{"from":"0.2.1-beta.1","url":"https://a.test/p","signature":"S"}]})",
     nullptr},
    {"not a list", R"({"version":"0.2.2","url":"https://a.test/full","signature":"F","patches":{"from":"0.2.1"}})",
     nullptr},
    {"malformed entries are passed over",
     R"({"version":"0.2.2","url":"https://a.test/full","signature":"F","patches":[7,
         {"from":"0.2.1","url":"https://a.test/no-signature"},
         {"from":"0.2.1","url":"not a url","signature":"S"},
         {"from":"0.2.1","url":"https://a.test/p","signature":"S","size":"big"}]})",
     "https://a.test/p"},
};

class PatchOfferCase : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchOfferCase, Offer) {
  const PatchCase& c = GetParam();
  UpdateSettings settings;
  // Rows must name 0.2.1 in from, with or without a leading v, to expect a patch.
  settings.current_version = *SemVer::parse("0.2.1");
  const auto body = parse_manifest_body(c.manifest);
  auto manifest = interpret_manifest(body);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  auto decided = decide_update(*manifest, body, settings, "/Applications/Korvanta.app");
  ASSERT_TRUE(decided.ok()) << decided.error().message;
  ASSERT_TRUE(decided->has_value());
  const AvailableUpdate& update = **decided;
  // Checked before the branch on the patch, so it covers the rows with and without one.
  EXPECT_EQ(update.download_url, "https://a.test/full");
  if (c.patch_url == nullptr) {
    // The URL is read only if the expectation fails, when a patch is present.
    EXPECT_FALSE(update.patch.has_value()) << update.patch->url;
    return;
  }
  // Stops the case before the lines below read an empty optional.
  ASSERT_TRUE(update.patch.has_value());
  EXPECT_EQ(update.patch->url, c.patch_url);
  // The table has no signature column, so this only asks that one was carried over.
  EXPECT_EQ(update.patch->signature.empty(), false);
}

INSTANTIATE_TEST_SUITE_P(Manifests, PatchOfferCase, ::testing::ValuesIn(kPatchCases), [](const auto& info) {
  std::string name;
  // Test names allow no spaces or punctuation: "flat form: at" becomes "flat_form__at". Two
  // descriptions differing only in such characters would collide. The cast is needed because
  // isalnum is undefined for negative char values.
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
}  // namespace korvanta::updater
