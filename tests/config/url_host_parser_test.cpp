// The host of an http(s) URL as the WHATWG URL standard reads it. The cases come from the standard's text:
// its host parser's table of examples, its URL parser's examples, and its algorithms (domain to ASCII, ends
// in a number, the IPv4 and IPv4 number parsers, the IPv6 parser and serializer, the forbidden code
// points). Each goes through Url::parse, as the program's URLs do, so the split of the text into its
// parts is tested with the host parser.

#include <gtest/gtest.h>

#include <string>

#include "config/url.h"
#include "config/url_host_parser.h"

using korvanta::Url;

namespace {

struct Accepted {
  const char* input;
  const char* href;
  const char* host;
};

void expect_accepted(const Accepted& c) {
  auto url = Url::parse(c.input);
  ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().message;
  EXPECT_EQ(url->str(), c.href) << c.input;
  EXPECT_EQ(url->host(), c.host) << c.input;
  auto again = Url::parse(url->str());
  ASSERT_TRUE(again.ok()) << c.input;
  EXPECT_EQ(again->str(), url->str()) << c.input;
}

struct Refused {
  const char* input;
  const char* error;  // the validation error the message names
};

void expect_refused(const Refused& c) {
  auto url = Url::parse(c.input);
  ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->str();
  EXPECT_NE(url.error().message.find(c.error), std::string::npos) << c.input << ": " << url.error().message;
}

TEST(UrlHost, TheStandardsHostParserExamples) {
  for (const auto& c : std::initializer_list<Accepted>{
           {"https://EXAMPLE.COM/", "https://example.com/", "example.com"},
           {"https://example%2Ecom/", "https://example.com/", "example.com"},
           {"https://faß.example/", "https://xn--fa-hia.example/", "xn--fa-hia.example"},
           {"https://0/", "https://0.0.0.0/", "0.0.0.0"},
           {"https://%30/", "https://0.0.0.0/", "0.0.0.0"},
           {"https://0x/", "https://0.0.0.0/", "0.0.0.0"},
           {"https://0xffffffff/", "https://255.255.255.255/", "255.255.255.255"},
           {"https://[0:0::1]/", "https://[::1]/", "[::1]"},
       })
    expect_accepted(c);
  for (const auto& c : std::initializer_list<Refused>{
           {"https://[0:0::1%5D/", "IPv6-unclosed"},
           {"https://[0:0::%31]/", "IPv6-invalid-code-point"},
           {"https://09/", "IPv4-non-numeric-part"},
           {"https://example.255/", "IPv4-non-numeric-part"},
           {"https://example^example/", "domain-invalid-code-point"},
       })
    expect_refused(c);
}

// The URL parser's examples that concern the host, and where the text is split: slashes and backslashes
// before the authority, the last "@" of the authority, a "\" that ends it.
TEST(UrlHost, TheTextIsSplitWhereTheStandardSplitsIt) {
  for (const auto& c : std::initializer_list<Accepted>{
           {"https:example.org", "https://example.org/", "example.org"},
           {"https://////example.com///", "https://example.com///", "example.com"},
           {"https://EXAMPLE.com/../x", "https://example.com/x", "example.com"},
           {"https://user:password@example.org/", "https://user:password@example.org/", "example.org"},
           {"HTTPS:\\\\chart.example\\x\\y?a\\b#c\\d", "https://chart.example/x/y?a\\b#c\\d", "chart.example"},
           // Everything before the last "@" is the credentials, however many there are.
           {"https://user@evil.example@chart.example/", "https://user%40evil.example@chart.example/",
            "chart.example"},
           // A "\" ends the authority: the "@" after it is in the path, not the end of credentials.
           {"https://chart.example\\@evil.example/", "https://chart.example/@evil.example/", "chart.example"},
           {"https://[::1]:8443/x", "https://[::1]:8443/x", "[::1]"},
       })
    expect_accepted(c);
  for (const auto& c : std::initializer_list<Refused>{
           {"https://ex ample.org/", "domain-invalid-code-point"},
           {"http://[www.example.com]/", "IPv6-invalid-code-point"},
           {"https://user@/", "host-missing"},
           {"https://:443/", "host-missing"},
           {"https://", "host-missing"},
           // The standard drops tabs and newlines first, which would make this other.example: refused.
           {"https:/\t/other.example/", "Malformed input"},
           {"https://chart.exam\nple/", "Malformed input"},
       })
    expect_refused(c);
}

TEST(UrlHost, DomainsGoToAsciiThroughIdna) {
  for (const auto& c : std::initializer_list<Accepted>{
           {"https://Bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
           {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
           {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
           {"https://xn--fa-hia.example/", "https://xn--fa-hia.example/", "xn--fa-hia.example"},
           // Normalised to NFC: "u" and a combining diaeresis are "ü".
           {"https://u\xCC\x88.example/", "https://xn--tda.example/", "xn--tda.example"},
           // The ideographic full stop separates labels; a soft hyphen maps to nothing.
           {"https://example\xE3\x80\x82" "com/", "https://example.com/", "example.com"},
           {"https://a\xC2\xAD" "b.example/", "https://ab.example/", "ab.example"},
           // Full-width letters and digits map to ASCII, and then an address is an address.
           {"https://ｅｘａｍｐｌｅ．ｃｏｍ/", "https://example.com/", "example.com"},
           {"http://０Ｘｃ０．０２５０．０１/", "http://192.168.0.1/", "192.168.0.1"},
       })
    expect_accepted(c);
  for (const auto& c : std::initializer_list<Refused>{
           // Nothing left once the soft hyphen is gone.
           {"https://%C2%AD/", "domain-to-ASCII"},
           // Bytes that are no UTF-8 decode to U+FFFD, which IDNA refuses; so does U+FFFD itself.
           {"https://%FF.example/", "domain-to-ASCII"},
           {"https://%EF%BF%BD.example/", "domain-to-ASCII"},
           // A full-width "%" or "/" is ASCII after mapping, and forbidden there.
           {"http://％４１.com/", "domain-invalid-code-point"},
           {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com/", "domain-invalid-code-point"},
           {"https://a／b.example/", "domain-invalid-code-point"},
       })
    expect_refused(c);
}

TEST(UrlHost, XnLabelsMustBeValidPunycode) {
  for (const char* input : {"https://xn--/", "https://xn--zz.example/", "https://XN--ZZ.example/",
                            "https://a.xn--a.example/", "https://ü.xn--zz/"})
    expect_refused({input, "domain-to-ASCII"});
}

TEST(UrlHost, Ipv4InHexOctalAndShortForms) {
  for (const auto& c : std::initializer_list<Accepted>{
           {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
           {"http://0300.0250.0.1/", "http://192.168.0.1/", "192.168.0.1"},
           {"http://0XC0.0xA8.0x0.0x1/", "http://192.168.0.1/", "192.168.0.1"},
           {"http://192.168.257/", "http://192.168.1.1/", "192.168.1.1"},
           {"http://192.11010305/", "http://192.168.1.1/", "192.168.1.1"},
           {"http://3232235777/", "http://192.168.1.1/", "192.168.1.1"},
           {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255"},
           {"http://00000000000000000000000000177.1/", "http://127.0.0.1/", "127.0.0.1"},
           // An empty last part is dropped: an address keeps no trailing dot.
           {"http://1.2.3.4./", "http://1.2.3.4/", "1.2.3.4"},
           {"http://%30%78%63%30%2e%30%32%35%30.01%2e/", "http://192.168.0.1/", "192.168.0.1"},
       })
    expect_accepted(c);
  for (const auto& c : std::initializer_list<Refused>{
           {"http://4294967296/", "IPv4-out-of-range-part"},
           {"http://0x100000000/", "IPv4-out-of-range-part"},
           {"http://18446744073709551617/", "IPv4-out-of-range-part"},  // 2^64 + 1 must not wrap to 1
           {"http://0x10000000000000001/", "IPv4-out-of-range-part"},
           {"http://256.0.0.1/", "IPv4-out-of-range-part"},
           {"http://1.2.3.256/", "IPv4-out-of-range-part"},
           {"http://1.2.65536/", "IPv4-out-of-range-part"},
           {"http://1.2.3.4.5/", "IPv4-too-many-parts"},
           {"http://1.2.3.09/", "IPv4-non-numeric-part"},
           {"http://1..2/", "IPv4-non-numeric-part"},
       })
    expect_refused(c);
}

// A host whose last label is a number (decimal, or "0x" and hex digits) must be an IPv4 address.
TEST(UrlHost, AHostEndingInANumberMustBeAnAddress) {
  for (const auto& c : std::initializer_list<Refused>{
           {"http://foo.09/", "IPv4-non-numeric-part"},
           {"http://foo.0x4/", "IPv4-non-numeric-part"},
           {"http://example.1./", "IPv4-non-numeric-part"},
           {"http://a.b.c.d.1/", "IPv4-too-many-parts"},
           {"http://0x1g.1/", "IPv4-non-numeric-part"},
       })
    expect_refused(c);
  for (const auto& c : std::initializer_list<Accepted>{
           {"http://foo.0xg/", "http://foo.0xg/", "foo.0xg"},
           {"http://1.2.3.4x/", "http://1.2.3.4x/", "1.2.3.4x"},
           {"http://123.example/", "http://123.example/", "123.example"},
       })
    expect_accepted(c);
}

TEST(UrlHost, ATrailingDotIsKept) {
  for (const auto& c : std::initializer_list<Accepted>{
           {"https://example.com./", "https://example.com./", "example.com."},
           {"https://faß.example./", "https://xn--fa-hia.example./", "xn--fa-hia.example."},
           {"https://ＥＸＡＭＰＬＥ．ＣＯＭ．/", "https://example.com./", "example.com."},
       })
    expect_accepted(c);
}

TEST(UrlHost, Ipv6AsTheStandardSerialisesIt) {
  for (const auto& c : std::initializer_list<Accepted>{
           {"http://[::127.0.0.1]/", "http://[::7f00:1]/", "[::7f00:1]"},
           {"http://[::ffff:192.168.1.1]/", "http://[::ffff:c0a8:101]/", "[::ffff:c0a8:101]"},
           // The first of the longest runs of zeros is compressed, and a single zero is not.
           {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
           {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
           {"http://[::1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/", "[0:1:2:3:4:5:6:7]"},
           {"http://[1:0:0:0:0:0:0:0]/", "http://[1::]/", "[1::]"},
           {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/", "[::]"},
       })
    expect_accepted(c);
  for (const auto& c : std::initializer_list<Refused>{
           {"http://[1::2::3]/", "IPv6-multiple-compression"},
           {"http://[1:2:3:4:5:6:7:8:9]/", "IPv6-too-many-pieces"},
           {"http://[1:2:3:4:5:6:7]/", "IPv6-too-few-pieces"},
           {"http://[:1]/", "IPv6-invalid-compression"},
           {"http://[1:]/", "IPv6-invalid-code-point"},
           {"http://[12345::]/", "IPv6-invalid-code-point"},
           {"http://[::1%25eth0]/", "IPv6-invalid-code-point"},
           {"http://[::1.2.3]/", "IPv4-in-IPv6-too-few-parts"},
           {"http://[::1.2.3.4.5]/", "IPv4-in-IPv6-invalid-code-point"},
           {"http://[::01.2.3.4]/", "IPv4-in-IPv6-invalid-code-point"},
           {"http://[::256.0.0.1]/", "IPv4-in-IPv6-out-of-range-part"},
           {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "IPv4-in-IPv6-too-many-pieces"},
           {"http://[::1]x/", "IPv6-unclosed"},
           {"http://[::1/", "IPv6-unclosed"},
       })
    expect_refused(c);
}

// Each forbidden host code point, and each further forbidden domain code point, refuses the host: raw
// where it can stand in a host, percent-encoded (the host is decoded first) for every one.
TEST(UrlHost, ForbiddenCodePointsAndInvalidPercentEncoding) {
  for (const char* raw : {"<", ">", "^", "|", " "})
    expect_refused({(std::string("http://a") + raw + "b/").c_str(), "domain-invalid-code-point"});
  for (const char* encoded : {"%00", "%09", "%0A", "%0D", "%20", "%23", "%2F", "%3A", "%3C", "%3E", "%3F", "%40",
                              "%5B", "%5C", "%5D", "%5E", "%7C", "%01", "%1F", "%25", "%7F"})
    expect_refused({(std::string("http://a") + encoded + "b/").c_str(), "domain-invalid-code-point"});
  // A "%" not followed by two hex digits stays a "%", which is forbidden.
  for (const char* input : {"http://%zz%66%a.com/", "http://%/", "http://a%2/", "http://hello%00/"})
    expect_refused({input, "domain-invalid-code-point"});
  // Not forbidden.
  for (const auto& c : std::initializer_list<Accepted>{
           {"http://a_b/", "http://a_b/", "a_b"},
           {"http://a~b/", "http://a~b/", "a~b"},
           {"http://-a-.b/", "http://-a-.b/", "-a-.b"},
       })
    expect_accepted(c);
}

// Where the program refuses what the standard accepts (docs/urls.md). Pinned, so that a change of
// libidn2 or libcurl that moves one of these is noticed and the document kept true.
TEST(UrlHost, WhereLibidn2AndLibcurlAreStricter) {
  for (const auto& c : std::initializer_list<Refused>{
           // IDNA2008 disallows symbols that UTS #46 maps as valid.
           {"https://xn--ls8h.example/", "domain-to-ASCII"},
           {"https://\xE2\x98\x95.example/", "domain-to-ASCII"},
           // Hyphen rules and label lengths, which the standard does not check, in a domain that needs IDNA.
           {"https://-\xC3\xBC.example/", "domain-to-ASCII"},
           {"https://\xC3\xBC.ab--c.example/", "domain-to-ASCII"},
           {"https://\xC3\xBC.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/",
            "domain-to-ASCII"},
           // libcurl refuses ASCII punctuation in a host that the standard keeps.
           {"https://a!b/", "Bad hostname"},
       })
    expect_refused(c);
}

TEST(UrlHost, JoinReadsTheReferencesHostTheSameWay) {
  const Url base = *Url::parse("https://chart.example.com/dir/page");
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"//0x7f.1/x", "https://127.0.0.1/x"},
      {"\\\\0x7f.1\\x", "https://127.0.0.1/x"},
      {"/\\other.example/x", "https://other.example/x"},
      {"https:\\\\other.example/", "https://other.example/"},
      {"https://ＥＸＡＭＰＬＥ.com/", "https://example.com/"},
      {"http:other.example", "http://other.example/"},
      // The same scheme without two slashes is relative.
      {"https:other", "https://chart.example.com/dir/other"},
      {"https:a:b", "https://chart.example.com/dir/a:b"},
      {"..\\up", "https://chart.example.com/up"},
      {"\\root", "https://chart.example.com/root"},
      {"?q=\\x", "https://chart.example.com/dir/page?q=\\x"},
      {"korvanta://localhost/", "korvanta://localhost/"},
  };
  for (const auto& c : cases) {
    auto joined = base.join(c.reference);
    ASSERT_TRUE(joined.ok()) << c.reference << ": " << joined.error().message;
    EXPECT_EQ(joined->str(), c.expected) << c.reference;
  }
  // From the shell's own scheme too, an http(s) reference is read by the host parser.
  const Url builtin = *Url::parse("korvanta://localhost/");
  EXPECT_EQ(builtin.join("https://B%C3%BCcher.example/x")->str(), "https://xn--bcher-kva.example/x");
  EXPECT_FALSE(builtin.join("https://example.255/").ok());
  for (const char* reference : {"//[::1%5D/x", "//0x100000000/", "/\t/other.example/", "//xn--zz/"})
    EXPECT_FALSE(base.join(reference).ok()) << reference;
}

TEST(UrlHost, ParseSpecialHostReturnsTheSerialisedHost) {
  using korvanta::parse_special_host;
  EXPECT_EQ(*parse_special_host("Bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(*parse_special_host("0x7f.1"), "127.0.0.1");
  EXPECT_EQ(*parse_special_host("[::ffff:192.168.1.1]"), "[::ffff:c0a8:101]");
  EXPECT_EQ(parse_special_host("").error().message, "Bad hostname: host-missing");
  EXPECT_EQ(parse_special_host("1.2.3.4.5").error().message, "Bad hostname: IPv4-too-many-parts");
}

}  // namespace
