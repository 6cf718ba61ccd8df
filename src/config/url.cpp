#include "config/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "config/url_host_parser.h"

namespace korvanta {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::string get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

class UrlBuilder {
 public:
  static Result<Url> build(CURLU* h) {
    Url url;
    url.href_ = get_part(h, CURLUPART_URL);
    url.scheme_ = get_part(h, CURLUPART_SCHEME);
    url.host_ = get_part(h, CURLUPART_HOST);
    url.path_ = get_part(h, CURLUPART_PATH);
    std::string port = get_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port.empty()) url.port_ = std::stoi(port);
    return url;
  }
};

namespace {
// Any scheme is a URL (the shell's private scheme too); nothing is guessed. libcurl reads C strings, so
// a text with a NUL byte in it is refused rather than read up to the NUL.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

Error malformed_input() { return make_error(curl_url_strerror(CURLUE_MALFORMED_INPUT)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// libcurl decodes a percent-encoded host but reads the decoded text as an address only when it parses
// that text again: "t:/%33" becomes "t://3/", which is then "t://0.0.0.3/", the host a connection goes
// to. The URL's text is parsed once more, so that it names the host it will reach and parses back to
// itself. (An http or https host reaches libcurl already read, below.)
Result<Url> from_handle(CURLU* h) {
  Url first = *UrlBuilder::build(h);
  UrlHandle again(curl_url());
  if (!again) return make_error("out of memory");
  if (CURLUcode rc = curl_url_set(again.get(), CURLUPART_URL, first.str().c_str(), kParseFlags); rc != CURLUE_OK)
    return make_error(curl_url_strerror(rc));
  return UrlBuilder::build(again.get());
}

Result<Url> parse_with_libcurl(const std::string& text) {
  UrlHandle h(curl_url());
  if (!h) return make_error("out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags); rc != CURLUE_OK)
    return make_error(curl_url_strerror(rc));
  return from_handle(h.get());
}

// ---- http and https: the host as the WHATWG URL standard reads it ----
//
// The program fetches only http and https URLs (a compiled-in setting, a manifest), so for these the
// question "which host is this" has the standard's answer: the text is split into its parts where the
// standard splits it, the host goes through the standard's host parser, and libcurl receives the text
// rebuilt around the serialised host, for everything else (port, path, query, fragment). Other schemes,
// the shell's own "korvanta:" among them, stay libcurl's reading.

bool reads_host_as_standard(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The scheme a text starts with, as the standard finds it: an ASCII letter, then letters, digits, "+", "-"
// or ".", up to a ":". Lower-cased; none when the text starts with no scheme.
std::optional<std::string> leading_scheme(std::string_view text) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::nullopt;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

bool starts_with_two_slashes(std::string_view text) { return text.size() >= 2 && is_slash(text[0]) && is_slash(text[1]); }

// The standard removes tabs and newlines from anywhere in the text, so "https:/\t/other.example" names
// other.example. Such a text is refused instead: no host is read from a text other than the one given.
bool has_tab_or_newline(std::string_view text) { return text.find_first_of("\t\n\r") != std::string_view::npos; }

// The path of an http(s) URL reads "\" as "/"; its query and fragment keep it.
void append_path_with_slashes(std::string& out, std::string_view rest) {
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) out += (i < path_end && rest[i] == '\\') ? '/' : rest[i];
}

struct StandardText {
  std::string text;  // for libcurl: "scheme://" [userinfo "@"] host [":" port] rest
  std::string host;  // the host parser's answer
};

// The text after "scheme:" of an http(s) URL, split as the standard's authority and host states split it:
// any run of "/" and "\" first; the authority up to the first "/", "\", "?" or "#"; the credentials up to
// its last "@" (an earlier "@" belongs to them, and is sent encoded so that libcurl splits there too); the
// host up to a ":" outside brackets.
Result<StandardText> rewrite_for_libcurl(const std::string& scheme, std::string_view after_colon) {
  std::size_t start = 0;
  while (start < after_colon.size() && is_slash(after_colon[start])) ++start;
  std::string_view rest = after_colon.substr(start);
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  const std::size_t at = authority.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  const std::string_view host_and_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t host_end = host_and_port.size();
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    const char c = host_and_port[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      host_end = i;
      break;
    }
  }
  auto host = parse_special_host(host_and_port.substr(0, host_end));
  if (!host) return host.error();

  StandardText out;
  out.text = scheme + "://";
  if (!userinfo.empty()) {
    for (char c : userinfo) out.text += c == '@' ? std::string_view("%40") : std::string_view(&c, 1);
    out.text += '@';
  }
  out.text += *host;
  out.text += host_and_port.substr(host_end);
  append_path_with_slashes(out.text, rest);
  out.host = std::move(*host);
  return out;
}

Result<Url> parse_standard_host(const std::string& scheme, std::string_view text) {
  if (has_tab_or_newline(text)) return malformed_input();
  auto rewritten = rewrite_for_libcurl(scheme, text.substr(scheme.size() + 1));
  if (!rewritten) return rewritten.error();
  auto url = parse_with_libcurl(rewritten->text);
  if (!url) return url;
  // libcurl keeps a host it is given in this form; should it ever read one otherwise, the URL names no
  // host rather than two.
  if (url->host() != rewritten->host) return make_error("Bad hostname: libcurl reads " + url->host() + " as another host");
  return url;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  if (has_nul(text)) return malformed_input();
  if (auto scheme = leading_scheme(text); scheme && reads_host_as_standard(*scheme))
    return parse_standard_host(*scheme, text);
  return parse_with_libcurl(std::string(text));
}

Result<Url> Url::join(std::string_view reference) const {
  if (has_nul(reference)) return malformed_input();
  std::string relative(reference);
  // Where the result's host comes from is decided the standard's way: a reference that names an
  // authority is a URL of its own, its host read by the host parser; any other keeps this URL's host.
  const auto scheme = leading_scheme(reference);
  const std::string_view after_scheme = scheme ? reference.substr(scheme->size() + 1) : std::string_view();
  if (scheme && reads_host_as_standard(*scheme) && (*scheme != scheme_ || starts_with_two_slashes(after_scheme)))
    return parse(reference);
  if (reads_host_as_standard(scheme_)) {
    if (has_tab_or_newline(reference)) return malformed_input();
    if (scheme) {
      if (*scheme != scheme_) return parse(reference);
      relative = after_scheme;  // "https:page" against an https URL is a relative reference
    } else if (starts_with_two_slashes(reference)) {
      return parse(scheme_ + ":" + relative);
    }
    std::string path;
    // "https:a:b" leaves "a:b", which libcurl would take for a URL of scheme "a".
    if (leading_scheme(relative)) path = "./";
    append_path_with_slashes(path, relative);
    relative = std::move(path);
  }

  UrlHandle h(curl_url());
  if (!h) return make_error("out of memory");
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, href_.c_str(), kParseFlags);
  if (rc == CURLUE_OK) rc = curl_url_set(h.get(), CURLUPART_URL, relative.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  auto joined = from_handle(h.get());
  // The host is this URL's, already read; parsing the result again holds it to the same rules.
  if (joined && reads_host_as_standard(joined->scheme())) return parse(joined->str());
  return joined;
}

Result<Url> resolve_window_url(std::string_view window_url, const Url& base) {
  if (auto absolute = Url::parse(window_url)) return absolute;
  if (window_url == "index.html") return base;
  return base.join(window_url);
}

}  // namespace korvanta
