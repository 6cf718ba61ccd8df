#pragma once
// The HTTP client of the updater, on libcurl: TLS verified against the system trust store (plus the
// build's extra CA file in demo and test builds), the usual proxy environment variables, no time-out of
// its own, redirects only to HTTPS addresses.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace korvanta::updater {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;                             // empty when the body went to on_chunk
};

class HttpClient {
 public:
  // The product token sent as User-Agent: the update component's name, a slash and its version.
  static std::string user_agent();

  explicit HttpClient(std::string user_agent = HttpClient::user_agent());

  // Tests only: a PEM file of one more trusted CA, on top of the system store and the build's extra CA
  // file. The product never calls this. An empty path removes it again.
  static void set_extra_ca_file_for_tests(std::string path);

  // GET with the given headers. Without on_chunk the whole body is collected into the response; with it
  // every received piece goes to on_chunk as it arrives (after the status and headers are known, see
  // on_headers). Errors:
  //   connection, TLS or send failure  -> "error sending request for url (<url>)"
  //   broken transfer after the status -> "request or response body error"
  Result<HttpResponse> get(const std::string& url, const HeaderList& headers,
                           std::function<void(const HttpResponse& head)> on_headers = {},
                           std::function<void(std::string_view piece)> on_chunk = {}) const;

 private:
  std::string user_agent_;
};

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string reason_phrase(long status);

}  // namespace korvanta::updater
