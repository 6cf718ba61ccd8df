#include "config/url.h"

#include <curl/curl.h>

#include <memory>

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

// libcurl decodes a percent-encoded host but reads the decoded text as an address only when it parses
// that text again: "https://%33/" becomes "https://3/", which is then "https://0.0.0.3/", the host a
// connection goes to. The URL's text is parsed once more, so that it names the host it will reach and
// parses back to itself.
Result<Url> from_handle(CURLU* h) {
  Url first = *UrlBuilder::build(h);
  UrlHandle again(curl_url());
  if (!again) return make_error("out of memory");
  if (CURLUcode rc = curl_url_set(again.get(), CURLUPART_URL, first.str().c_str(), kParseFlags); rc != CURLUE_OK)
    return make_error(curl_url_strerror(rc));
  return UrlBuilder::build(again.get());
}
}  // namespace

Result<Url> Url::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return make_error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  UrlHandle h(curl_url());
  if (!h) return make_error("out of memory");
  std::string input(text);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, input.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  return from_handle(h.get());
}

Result<Url> Url::join(std::string_view reference) const {
  if (reference.find('\0') != std::string_view::npos) return make_error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  UrlHandle h(curl_url());
  if (!h) return make_error("out of memory");
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, href_.c_str(), kParseFlags);
  if (rc == CURLUE_OK) {
    std::string ref(reference);
    rc = curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), kParseFlags);
  }
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  return from_handle(h.get());
}

Result<Url> resolve_window_url(std::string_view window_url, const Url& base) {
  if (auto absolute = Url::parse(window_url)) return absolute;
  if (window_url == "index.html") return base;
  return base.join(window_url);
}

}  // namespace korvanta
