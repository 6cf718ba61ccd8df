// Manifest forms and the version decision, each case served by the real HTTPS server.

#include <gtest/gtest.h>

#include "check_fixture.h"

namespace korvanta::updater {
namespace {

// Each row of the table below is a manifest text with its expected outcome: ManifestCase serves it
// at one route, runs a whole check as the given current version, then compares the error text, the
// absence of an update or the offered fields. ParserMessagesPassThrough takes the same path
// through the server but gets its expected texts from the parsers themselves. The archive size
// test needs no server: it hands each text to parse_manifest_body, interpret_manifest and
// decide_update in turn, and looks at the size of the update that results.
struct Case {
  const char* name;
  const char* current;
  const char* manifest;
  // Exactly one of: an error text (error_prefix: only its start is checked), no update, or an update.
  const char* error = nullptr;
  // When set, the message must also be longer than the prefix, so a text that stops after the
  // colon fails the case.
  bool error_prefix = false;
  // Left null together with error, as in the same_version row, it means the check must succeed and
  // offer nothing.
  const char* version = nullptr;  // update expected with this version ...
  const char* url = nullptr;      // ... this download URL ...
  const char* signature = nullptr;  // ... and this signature
};

// The keys stand in lookup order, the -app key first, as app_key_before_plain_key requires. The
// row only_other_platform_not_newer expects this text although 0.2.1 is no newer than 0.2.1, so a
// missing platform must be reported before the versions are compared.
const char* kNoFallback =
    "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the response "
    "`platforms` object";

// Members left out at the end of a row take their defaults, so a row that stops after the manifest
// expects no update and one that stops after a text expects exactly that error. The version rows
// fix the ordering: beta.10 beats beta.9 because 10 > 9 as numbers, where a text comparison would
// put "10" first, and 1.0.0+5 counts as newer than 1.0.0 although SemVer precedence ignores build
// metadata.
const Case kCases[] = {
    {"flat_form", "0.2.1", R"({"version":"0.3.0","url":"https://a.test/flat.tgz","signature":"FLAT"})",
     nullptr, false, "0.3.0", "https://a.test/flat.tgz", "FLAT"},
    {"app_key_before_plain_key", "0.2.1",
     R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://a.test/plain","signature":"P"},
         "darwin-x86_64-app":{"url":"https://a.test/app","signature":"A"}}})",
     nullptr, false, "0.3.0", "https://a.test/app", "A"},
    {"plain_key", "0.2.1",
     R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://a.test/plain","signature":"P"},
         "darwin-aarch64":{"url":"https://a.test/arm","signature":"R"}}})",
     nullptr, false, "0.3.0", "https://a.test/plain", "P"},
    {"both_forms_use_platforms", "0.2.1",
     R"({"version":"0.3.0","url":"https://a.test/flat","signature":"FLAT",
         "platforms":{"darwin-x86_64":{"url":"https://a.test/plain","signature":"P"}}})",
     nullptr, false, "0.3.0", "https://a.test/plain", "P"},
    {"only_other_platform_newer", "0.2.1",
     R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"https://a.test/arm","signature":"R"}}})",
     kNoFallback},
    {"only_other_platform_not_newer", "0.2.1",
     R"({"version":"0.2.1","platforms":{"darwin-aarch64":{"url":"https://a.test/arm","signature":"R"}}})",
     kNoFallback},
    {"empty_platforms_with_flat_members", "0.2.1",
     R"({"version":"0.3.0","url":"https://a.test/flat","signature":"F","platforms":{}})", kNoFallback},
    {"same_version", "0.2.1", R"({"version":"0.2.1","url":"https://a.test/x","signature":"s"})"},
    {"lower_version", "0.2.1", R"({"version":"0.1.9","url":"https://a.test/x","signature":"s"})"},
    {"v_prefix", "0.2.1", R"({"version":"vv0.3.0","url":"https://a.test/x","signature":"s"})",
     nullptr, false, "0.3.0", "https://a.test/x", "s"},
    {"name_alias", "0.2.1", R"({"name":"v0.4.0-beta.1","url":"https://a.test/x","signature":"s"})",
     nullptr, false, "0.4.0-beta.1", "https://a.test/x", "s"},
    {"prerelease_newer_than_older_prerelease", "1.0.0-beta.1",
     R"({"version":"1.0.0-beta.2","url":"https://a.test/x","signature":"s"})", nullptr, false, "1.0.0-beta.2",
     "https://a.test/x", "s"},
    {"prerelease_older_than_release", "1.0.0", R"({"version":"1.0.0-beta.2","url":"https://a.test/x","signature":"s"})"},
    {"numeric_prerelease_identifiers_by_value", "1.0.0-beta.9",
     R"({"version":"1.0.0-beta.10","url":"https://a.test/x","signature":"s"})", nullptr, false, "1.0.0-beta.10",
     "https://a.test/x", "s"},
    {"build_metadata_breaks_ties", "1.0.0", R"({"version":"1.0.0+5","url":"https://a.test/x","signature":"s"})",
     nullptr, false, "1.0.0+5", "https://a.test/x", "s"},
    {"bad_pub_date", "0.2.1",
     R"({"version":"0.3.0","pub_date":"2023-02-29T12:00:00Z","url":"https://a.test/x","signature":"s"})",
     "invalid value for `pub_date`: the day component is out of range"},
    {"pub_date_with_space", "0.2.1",
     R"({"version":"0.3.0","pub_date":"2024-01-01 12:00:00Z","url":"https://a.test/x","signature":"s"})",
     "invalid value for `pub_date`: ", true},
    {"flat_without_url", "0.2.1", R"({"version":"0.3.0","signature":"s"})",
     "the `url` field was not set on the updater response"},
    {"flat_without_signature", "0.2.1", R"({"version":"0.3.0","url":"https://a.test/x"})",
     "the `signature` field was not set on the updater response"},
    {"platform_entry_without_signature", "0.2.1",
     R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://a.test/x"}}})", "missing field `signature`"},
    {"platform_entry_without_url", "0.2.1",
     R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"signature":"s"}}})", "missing field `url`"},
    {"missing_version", "0.2.1", R"({"url":"https://a.test/x","signature":"s"})", "missing field `version`"},
    {"version_not_a_string", "0.2.1", R"({"version":3,"url":"https://a.test/x","signature":"s"})",
     "invalid type: number, expected a string for field `version`"},
    {"signature_not_a_string", "0.2.1", R"({"version":"0.3.0","url":"https://a.test/x","signature":["s"]})",
     "invalid type: array, expected a string for field `signature`"},
    {"platforms_not_an_object", "0.2.1", R"({"version":"0.3.0","platforms":[]})",
     "invalid type: array, expected an object for field `platforms`"},
    {"flat_url_checked_even_with_platforms", "0.2.1",
     R"({"version":"0.3.0","url":17,"platforms":{"darwin-x86_64":{"url":"https://a.test/x","signature":"s"}}})",
     "invalid type: number, expected a string for field `url`"},
    {"manifest_not_an_object", "0.2.1", R"(["0.3.0"])", "invalid type: array, expected the update manifest object"},
    // Not the address before the NUL: the whole text is no URL.
    {"url_with_a_nul_byte", "0.2.1", R"({"version":"0.3.0","url":"https://a.test/x\u0000.evil","signature":"s"})",
     "Malformed input to a URL function"},
};

// CheckTest brings the suite's server and bundle and clears the routes before each case;
// WithParamInterface adds the row without a second test base class.
class ManifestCase : public CheckTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ManifestCase, Outcome) {
  const Case& c = GetParam();
  // The JSON library turns a braced list into an object only when every element is a pair starting
  // with a string, hence the double braces: with single ones, "body" and the manifest would become
  // a two-element array.
  server_->set_routes({{"/latest.json", {{"body", c.manifest}}}});
  auto r = check({server_->url("/latest.json")}, c.current);
  if (c.error != nullptr) {
    ASSERT_FALSE(r.ok()) << "expected an error";
    if (c.error_prefix) {
      // Searching backwards from position 0 can match only at the very start, so 0 means the
      // message begins with the prefix and any other message gives npos.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
      EXPECT_GT(r.error().message.size(), std::string(c.error).size());
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
    // An expected error ends the case here, since the lines below read a value that a failed
    // result doesn't hold.
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Having no update is a success holding an empty optional, so it is told apart from a failed
  // check by the assertion just above.
  if (c.version == nullptr) {
    // The streamed text is evaluated only when the expectation fails, which is exactly when there
    // is an update to read the version from.
    EXPECT_FALSE(r->has_value()) << "unexpected update to " << (*r)->version;
    return;
  }
  ASSERT_TRUE(r->has_value());
  // The version is compared in its normalized form: the manifest's "vv0.3.0" must come out as
  // "0.3.0".
  EXPECT_EQ((*r)->version, c.version);
  EXPECT_EQ((*r)->current_version, c.current);
  EXPECT_EQ((*r)->download_url, c.url);
  EXPECT_EQ((*r)->signature, c.signature);
}

// The name column becomes part of the test name, so it must be unique and keep to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Manifests, ManifestCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Messages that come from the version and URL parsers pass through unchanged.
TEST_F(CheckTest, ParserMessagesPassThrough) {
  // Each route breaks one parser: "v1.2" loses its v and then lacks a patch number, while "k.tgz"
  // has no scheme, and sits in a platform entry next to a valid version.
  server_->set_routes({{"/v", {{"body", R"({"version":"v1.2","url":"https://a.test/x","signature":"s"})"}}},
                       {"/u", {{"body", R"({"version":"1.2.3","platforms":{"darwin-x86_64":{"url":"k.tgz","signature":"s"}}})"}}}});
  // The expected text is asked of the parser, so rewording its message doesn't break this test,
  // while adding a prefix on the way out does. A check that wrongly succeeds yields "<no error>"
  // and fails the comparison.
  EXPECT_EQ(error_of(check({server_->url("/v")})), SemVer::parse("1.2").error().message);
  EXPECT_EQ(error_of(check({server_->url("/u")})), Url::parse("k.tgz").error().message);
}

// "size", the archive's length: read from the chosen entry (or the flat form's top level) when it is a whole
// number of bytes; anything else there is passed over and the update is still offered.
TEST(ArchiveSizeTest, TheChosenEntrysSizeIsReadAndAnythingButAByteCountIsPassedOver) {
  struct SizeCase {
    const char* name;
    const char* manifest;
    // Empty means that the update is offered without a size, which differs from a size of 0.
    std::optional<std::uint64_t> size;
  };
  // The row past 4 GiB uses 8589934592, which is 2 x 2^32: cut to 32 bits it would become 0, so
  // the size must stay 64 bits wide all the way.
  const SizeCase cases[] = {
      {"in the chosen entry",
       R"({"version":"0.3.0","platforms":{"darwin-x86_64-app":{"url":"https://a.test/a","signature":"A","size":31457280},
           "darwin-x86_64":{"url":"https://a.test/p","signature":"P","size":7}}})",
       31457280},
      {"only in the entry that was not chosen",
       R"({"version":"0.3.0","platforms":{"darwin-x86_64-app":{"url":"https://a.test/a","signature":"A"},
           "darwin-x86_64":{"url":"https://a.test/p","signature":"P","size":7}}})",
       std::nullopt},
      {"past 4 GiB", R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://a.test/p","signature":"P",
           "size":8589934592}}})",
       8589934592},
      {"flat form", R"({"version":"0.3.0","url":"https://a.test/f","signature":"F","size":1200})", 1200},
      {"at the top level of the per-platform form", R"({"version":"0.3.0","size":1200,
           "platforms":{"darwin-x86_64":{"url":"https://a.test/p","signature":"P"}}})",
       std::nullopt},
      {"a text", R"({"version":"0.3.0","url":"https://a.test/f","signature":"F","size":"1200"})", std::nullopt},
      {"negative", R"({"version":"0.3.0","url":"https://a.test/f","signature":"F","size":-1})", std::nullopt},
      {"a fraction", R"({"version":"0.3.0","url":"https://a.test/f","signature":"F","size":12.5})", std::nullopt},
      {"null", R"({"version":"0.3.0","url":"https://a.test/f","signature":"F","size":null})", std::nullopt},
  };
  UpdateSettings settings;
  // Every manifest below carries 0.3.0, so against 0.2.1 an update is always due and only the size
  // varies.
  settings.current_version = *SemVer::parse("0.2.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed body is kept because decide_update takes it alongside the interpreted manifest.
    const auto body = parse_manifest_body(c.manifest);
    auto manifest = interpret_manifest(body);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    auto decided = decide_update(*manifest, body, settings, "/Applications/Korvanta.app");
    ASSERT_TRUE(decided.ok()) << decided.error().message;
    // This holds for the unusable sizes too: "1200" as text, -1, 12.5 and null must not cost the
    // offer.
    ASSERT_TRUE(decided->has_value());
    EXPECT_EQ((*decided)->size, c.size);
  }
}

}  // namespace
}  // namespace korvanta::updater
