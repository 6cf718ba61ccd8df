// The update log's lines: each event as a line, the time in RFC 3339, quoting, and what never reaches a
// line (a URL's user, password, query and fragment; a proxy's credentials).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "updater/update_log.h"

namespace korvanta::updater {
namespace {

using namespace std::chrono;

struct Lines {
  std::vector<std::string> lines;
  UpdateLog log() {
    // 2026-12-18T04:05:06.123Z
    const auto at = sys_days{year{2026} / 12 / 18} + hours{4} + minutes{5} + seconds{6} + milliseconds{123};
    return UpdateLog([this](std::string_view line) { lines.emplace_back(line); },
                     [at] { return system_clock::time_point(at); }, 4242);
  }
};

TEST(UpdateLog, EachEventIsOneLine) {
  const Error broken{"error sending request for url (https://alice:s3cret@example.com/a.tar.gz?token=T0K)",
                     ErrorKind::Network};
  const struct {
    std::function<void(const UpdateLog&)> event;
    std::string line;  // after "<time> <pid> "
  } cases[] = {
      {[](auto& l) { l.check_started(false); }, "check-started asked=silent"},
      {[](auto& l) { l.check_started(true); }, "check-started asked=menu"},
      {[](auto& l) { l.manifest_fetched("https://updates.example.com/latest.json?v=0.2.1", 200, 512); },
       "manifest-fetched url=https://updates.example.com/latest.json status=200 bytes=512"},
      {[](auto& l) { l.up_to_date(); }, "up-to-date"},
      {[](auto& l) { l.found("0.3.0", "0.2.1"); }, "found version=0.3.0 current=0.2.1"},
      {[](auto& l) { l.not_offered("0.3.0", "failed-before"); }, "not-offered version=0.3.0 reason=failed-before"},
      {[](auto& l) { l.answered("0.3.0", true); }, "answered version=0.3.0 answer=yes"},
      {[](auto& l) { l.fetched("archive", 65'000'000, "https://u:p@cdn.example.com/k.tar.gz?sig=abc#x"); },
       "fetched what=archive bytes=65000000 url=https://cdn.example.com/k.tar.gz"},
      {[&](auto& l) { l.resumed("https://cdn.example.com/k.tar.gz", 16777216, broken); },
       "resumed url=https://cdn.example.com/k.tar.gz from=16777216 kind=network after=\"error sending request for "
       "url (https://example.com/a.tar.gz)\""},
      {[](auto& l) { l.fell_back_to_archive(make_error("`Download request failed with status: 404 Not Found`")); },
       "fell-back-to-archive kind=other reason=\"`Download request failed with status: 404 Not Found`\""},
      {[](auto& l) { l.administrator_step("swapped"); }, "administrator-step reached=swapped"},
      {[](auto& l) { l.installed("0.3.0"); }, "installed version=0.3.0"},
      {[](auto& l) { l.handover_started("0.3.0"); }, "handover-started version=0.3.0"},
      {[](auto& l) { l.verdict("works", "0.3.0", "ready"); }, "verdict verdict=works version=0.3.0 seen=ready"},
      {[](auto& l) { l.verdict("fails", "0.3.0", "exited:3", "The new version 0.3.0 ended with exit status 3"); },
       "verdict verdict=fails version=0.3.0 seen=exited:3 what=\"The new version 0.3.0 ended with exit status 3\""},
      {[](auto& l) { l.rolled_back("0.3.0", success()); }, "rolled-back version=0.3.0 result=ok"},
      {[](auto& l) { l.rolled_back("0.3.0", make_error("Permission denied (os error 13)", ErrorKind::Permission)); },
       "rolled-back version=0.3.0 result=failed kind=permission text=\"Permission denied (os error 13)\""},
      {[](auto& l) { l.told_ready("0.3.0"); }, "told-ready version=0.3.0"},
      {[&](auto& l) { l.error("install", broken); },
       "error during=install kind=network text=\"error sending request for url (https://example.com/a.tar.gz)\""},
      {[](auto& l) { l.error("check", make_error("a \"quoted\"\tword\nand a\\b\x01", ErrorKind::TimedOut)); },
       "error during=check kind=timed-out text=\"a \\\"quoted\\\"\\tword\\nand a\\\\b\\u0001\""},
      {[](auto& l) { l.event("staged", {{"version", "0.3.0"}, {"empty", ""}, {"eq", "a=b"}}); },
       "staged version=0.3.0 empty=\"\" eq=\"a=b\""},
  };
  for (const auto& c : cases) {
    Lines out;
    c.event(out.log());
    ASSERT_EQ(out.lines.size(), 1u) << c.line;
    EXPECT_EQ(out.lines[0], "2026-12-18T04:05:06.123Z 4242 " + c.line);
  }
}

TEST(UpdateLog, AStepLogsItsStartAndItsEndWithItsDurationAndOutcome) {
  Lines out;
  const UpdateLog log = out.log();
  log.step("verify").ended();
  log.step("download-archive").failed(make_error("request or response body error", ErrorKind::Network));
  { auto abandoned = log.step("unpack"); }
  {
    auto moved = log.step("replace");
    auto kept = std::move(moved);  // one end, from the step that holds it
    kept.ended_with(Result<int>(make_error("No space left on device (os error 28)", ErrorKind::NoSpace)));
  }
  const std::vector<std::string> expected = {
      "step-started name=verify",
      "step-ended name=verify ms=\\d+ result=ok",
      "step-started name=download-archive",
      "step-ended name=download-archive ms=\\d+ result=failed kind=network text=\"request or response body error\"",
      "step-started name=unpack",
      "step-ended name=unpack ms=\\d+ result=abandoned",
      "step-started name=replace",
      "step-ended name=replace ms=\\d+ result=failed kind=no-space text=\"No space left on device \\(os error 28\\)\"",
  };
  ASSERT_EQ(out.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_match(out.lines[i], std::regex("2026-12-18T04:05:06\\.123Z 4242 " + expected[i])))
        << out.lines[i];

  // A log that writes nothing takes every event.
  const UpdateLog none;
  EXPECT_FALSE(none.enabled());
  none.step("check").ended();
  none.error("check", make_error("x"));
}

TEST(UpdateLog, TimesAreRfc3339InUtcToTheMillisecond) {
  const struct {
    system_clock::time_point at;
    std::string text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} +
                                milliseconds{999} + microseconds{999}),
       "2024-02-29T23:59:59.999Z"},
      {system_clock::time_point(milliseconds{-1}), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.at), c.text);
}

TEST(UpdateLog, NoUrlKeepsItsUserPasswordQueryOrFragment) {
  const struct {
    std::string in, url, text, proxy;
  } cases[] = {
      {"https://example.com/a/b.tar.gz", "https://example.com/a/b.tar.gz", "", ""},
      {"https://alice:s3cret@example.com:8443/a?token=T0K#frag", "https://example.com:8443/a", "", ""},
      {"https://alice@example.com?x=1", "https://example.com", "", ""},
      {"https://a%40b:p%3Aw@[::1]:443/x?y", "https://[::1]:443/x", "", ""},
      // "@" in the path is no user: only the authority's is taken away.
      {"https://example.com/@scope/pkg?k=v", "https://example.com/@scope/pkg", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.url) << c.in;

  const struct {
    std::string in, out;
  } texts[] = {
      {"error sending request for url (https://u:p@h.example/x?q=1)",
       "error sending request for url (https://h.example/x)"},
      {"from `https://h/a?b` and \"socks5h://u:pw@proxy:1080\", twice: https://h/a?b",
       "from `https://h/a` and \"socks5h://proxy:1080\", twice: https://h/a"},
      {"no URL here: a://, ://x, and a?b=c", "no URL here: a://, ://x, and a?b=c"},
      {"", ""},
  };
  for (const auto& t : texts) EXPECT_EQ(redact_text(t.in), t.out) << t.in;

  const struct {
    std::string in, out;
  } proxies[] = {
      {"http://puser:SECRET@proxy.example:3128", "http://proxy.example:3128"},
      {"puser:SECRET@proxy.example:3128", "proxy.example:3128"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"direct://", "direct://"},
  };
  for (const auto& p : proxies) EXPECT_EQ(redact_proxy(p.in), p.out) << p.in;

  // Every field of every event goes through the same redaction.
  Lines out;
  out.log().event("any", {{"proxy", "http://puser:SECRET@proxy.example:3128"},
                          {"text", "via https://u:SECRET@h/x?SECRET=SECRET"}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].find("SECRET"), std::string::npos) << out.lines[0];
}

}  // namespace
}  // namespace korvanta::updater
