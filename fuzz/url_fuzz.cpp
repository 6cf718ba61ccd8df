// The update endpoint's address as the check builds it: the template's variables replaced
// (expand_endpoint) with a version text of the input, then parsed as the check parses it.
//
// Input: the version text, a line feed, the endpoint template. A version text that is no Semantic Version
// is carried as a pre-release identifier, so that the encoder sees every byte; the template is expanded
// as given and, when it parses, in the parsed form the check starts from. The template is also given to the
// host parser on its own, as the host text of an http(s) URL.

#include <string>

#include "config/url_host_parser.h"
#include "fuzz_support.h"
#include "updater/update_service.h"

using namespace korvanta;
using namespace korvanta::updater;

namespace {

const char* const kVariables[] = {"{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}",
                                  "%7B%7Bcurrent_version%7D%7D", "%7B%7Btarget%7D%7D", "%7B%7Barch%7D%7D",
                                  "%7B%7Bbundle_type%7D%7D"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A host the parser accepts is ASCII, lower case, free of forbidden code points outside an IPv6 address's
// brackets, and read back as itself: the text libcurl receives names the same host again.
void check_serialised_host(const std::string& host) {
  FUZZ_CHECK(!host.empty());
  const bool ipv6 = host.front() == '[';
  for (unsigned char c : host) {
    FUZZ_CHECK(c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
    if (!ipv6) FUZZ_CHECK(std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) == std::string_view::npos);
  }
  auto again = parse_special_host(host);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == host);
}

void parse_as_a_host(const std::string& text) {
  if (auto host = parse_special_host(text)) check_serialised_host(*host);
}

void parse_as_the_check_does(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return;
  // The parser read the whole text: a NUL would have ended it early.
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  // The address the client asks for is the parsed one's text; parsed again it stays the same.
  auto again = Url::parse(url->str());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->str() == url->str());
  if (auto port = url->port_or_default()) FUZZ_CHECK(*port >= 0 && *port <= 65535);
  // An http(s) URL's host is the host parser's answer.
  if (url->scheme() == "http" || url->scheme() == "https") check_serialised_host(url->host());
}

void expand(const std::string& template_text, const UpdateSettings& settings, bool semantic) {
  const std::string expanded = expand_endpoint(template_text, settings);
  bool has_variable = false;
  for (const char* v : kVariables) has_variable = has_variable || template_text.find(v) != std::string::npos;
  if (!has_variable) FUZZ_CHECK(expanded == template_text);
  // No value brings a variable of its own, so none is left over.
  if (semantic)
    for (const char* v : kVariables) FUZZ_CHECK(expanded.find(v) == std::string::npos);
  parse_as_the_check_does(expanded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nl = input.find('\n');
  const std::string_view version_text = input.substr(0, nl);
  const std::string template_text(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));

  UpdateSettings settings;
  auto version = SemVer::parse(version_text);
  const bool semantic = version.ok();
  if (semantic) {
    settings.current_version = std::move(*version);
  } else {
    settings.current_version.pre_release = {std::string(version_text)};
  }

  // The version alone: nothing the encoder leaves is a control byte, DEL, "+" or a non-ASCII byte, and a
  // Semantic Version decodes back to its text.
  const std::string encoded = expand_endpoint("{{current_version}}", settings);
  for (unsigned char c : encoded) FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '+' && c < 0x80);
  if (semantic) {
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
          hex_value(encoded[i + 2]) >= 0) {
        decoded += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
        i += 2;
      } else {
        decoded += encoded[i];
      }
    }
    FUZZ_CHECK(decoded == settings.current_version.to_string());
  }

  parse_as_a_host(template_text);
  expand(template_text, settings, semantic);
  if (auto parsed = Url::parse(template_text)) expand(parsed->str(), settings, semantic);
  return 0;
}
