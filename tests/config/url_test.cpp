#include <gtest/gtest.h>

#include "config/url.h"

using korvanta::Url;

namespace {

TEST(WindowUrl, ResolvesAgainstThePageBase) {
  const Url base = *Url::parse("https://chart.example.com/chart");
  struct Case {
    const char* window_url;
    const char* expected;
  } cases[] = {
      {"index.html", "https://chart.example.com/chart"},      // the base itself, nothing appended
      {"other.html", "https://chart.example.com/other.html"}, // a sibling replaces "chart"
      {"sub/page.html", "https://chart.example.com/sub/page.html"},
      {"/root.html", "https://chart.example.com/root.html"},
      {"?q=1", "https://chart.example.com/chart?q=1"},
      {"https://elsewhere.example.org/x?y=1", "https://elsewhere.example.org/x?y=1"},
      {"korvanta://localhost/", "korvanta://localhost/"},
  };
  for (const auto& c : cases) {
    auto resolved = korvanta::resolve_window_url(c.window_url, base);
    ASSERT_TRUE(resolved.ok()) << c.window_url;
    EXPECT_EQ(resolved->str(), c.expected) << c.window_url;
  }
}

TEST(WindowUrl, IndexHtmlIsComparedAsRawText) {
  const Url base = *Url::parse("https://chart.example.com/chart");
  EXPECT_EQ(korvanta::resolve_window_url("./index.html", base)->str(), "https://chart.example.com/index.html");
  EXPECT_EQ(korvanta::resolve_window_url("INDEX.html", base)->str(), "https://chart.example.com/INDEX.html");
}

TEST(Url, ParsesPartsAndRejectsRelativeText) {
  auto url = Url::parse("https://chart.example.com:8443/chart?x=1");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "chart.example.com");
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path(), "/chart");
  EXPECT_EQ(Url::parse("https://a.example/")->port_or_default(), 443);
  EXPECT_FALSE(Url::parse("index.html").ok());
  EXPECT_FALSE(Url::parse("").ok());
  EXPECT_FALSE(Url::parse("https://").ok());
}

// A NUL byte (a manifest's "\u0000") would end libcurl's reading of the text early: the address before it
// must not be taken for the whole.
TEST(Url, TextWithANulByteIsRefused) {
  using namespace std::string_literals;
  const Url base = *Url::parse("https://chart.example.com/chart");
  for (const std::string& text : {"https://a.example/x\0.evil"s, "\0https://a.example/"s, "https://a.example\0"s}) {
    auto parsed = Url::parse(text);
    ASSERT_FALSE(parsed.ok()) << parsed->str();
    EXPECT_EQ(parsed.error().message, "Malformed input to a URL function");
    EXPECT_FALSE(base.join(text).ok());
  }
  EXPECT_FALSE(korvanta::resolve_window_url("page.html\0x"s, base).ok());
}

// A percent-encoded host is decoded and then read as an address, as a connection reads it: the host the
// URL names is the one it reaches, and its text parses back to itself.
TEST(Url, EncodedHostIsTheHostItReaches) {
  struct Case {
    const char* text;
    const char* href;
    const char* host;
  } cases[] = {
      {"https://%33/", "https://0.0.0.3/", "0.0.0.3"},
      {"t:/%33", "t://0.0.0.3/", "0.0.0.3"},
      {"https://%31%32%37.0.0.1/x", "https://127.0.0.1/x", "127.0.0.1"},
      {"https://%61.example/", "https://a.example/", "a.example"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url.ok()) << c.text;
    EXPECT_EQ(url->str(), c.href) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(Url::parse(url->str())->str(), url->str()) << c.text;
  }
  const Url base = *Url::parse("https://chart.example.com/chart");
  EXPECT_EQ(base.join("//%33/page")->str(), "https://0.0.0.3/page");
}

}  // namespace
