#pragma once
// The HTTP client of the updater, on libcurl: TLS verified against the system trust store (plus an extra
// CA file where the build names one), the proxies the platform names for each address (or, without such
// a lookup, libcurl's own reading of the proxy environment variables), redirects only to HTTPS
// addresses, and limits on how long a connection attempt or a silent transfer may take.

#include <chrono>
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

// What a request came to: the response, or the error that ended it. The final answer's status is kept
// when the transfer failed after it (a body that broke off, a callback's error, a proxy that wants
// credentials), since it may decide what the caller does.
class HttpResult : public Result<HttpResponse> {
 public:
  HttpResult(HttpResponse response) : Result(std::move(response)), status_(value().status) {}
  HttpResult(Error error, std::optional<long> status = std::nullopt) : Result(std::move(error)), status_(status) {}

  // The final answer's status once its head had arrived; empty when no answer came.
  std::optional<long> status() const { return status_; }

 private:
  std::optional<long> status_;
};

// The proxies to use for an address, in order of preference, as URLs: "direct://" for none,
// "http://[user:password@]host:port", "https://...", "socks5://...", "socks4://...", "socks4a://...".
// It may block (a proxy auto-configuration script), so it is called on the requesting thread.
using ProxyLookup = std::function<Result<std::vector<std::string>>(const std::string& url)>;

struct HttpOptions {
  std::string user_agent;
  // Asked before every request, redirects included; empty: the proxy environment variables, read by
  // libcurl.
  ProxyLookup proxies;
  // A PEM file of one more trusted CA, on top of the system store; empty in the product.
  std::string extra_ca_file;
  // A connection (TCP and TLS) that is not up within this time fails.
  std::chrono::seconds connect_timeout{30};
  // A transfer that receives no byte for this long fails, whether it waits for the answer or its body.
  std::chrono::seconds stall_timeout{60};
};

class HttpClient {
 public:
  // The product token sent as User-Agent: the update component's name, a slash and its version.
  static std::string user_agent();

  explicit HttpClient(HttpOptions options);

  // Receives each piece of the body; an error ends the transfer and becomes the request's error.
  using ChunkSink = std::function<Result<void>(std::string_view piece)>;

  // GET with the given headers. Without on_chunk the whole body is collected into the response; with it
  // every received piece goes to on_chunk as it arrives (after the status and headers are known, see
  // on_headers). Redirects are followed (to HTTPS addresses only, at most 10), each through the proxy the
  // lookup names for it; of several proxies the next is tried when one cannot be reached. Callbacks may
  // fail but never throw across the transfer. Errors:
  //   connection, TLS or send failure, or no answer in time -> "error sending request for url (<url>)"
  //   a proxy that wants credentials it did not get          -> "The proxy <proxy> asks for ..." (see
  //                                                              proxy_authentication_error)
  //   the proxy lookup failed                                -> "could not find the proxy for url (<url>): ..."
  //   broken or stalled transfer after the status            -> "request or response body error"
  //   an error of on_chunk                                    -> that error
  // The final answer's status stays known through the errors after it (see HttpResult::status).
  HttpResult get(const std::string& url, const HeaderList& headers,
                 std::function<void(const HttpResponse& head)> on_headers = {}, ChunkSink on_chunk = {}) const;

 private:
  HttpOptions options_;
};

// The text of a request that a proxy refused for want of credentials (407, or 401 from some proxies when
// those given are wrong): the proxy named without its credentials, and the status.
std::string proxy_authentication_error(const std::string& proxy_url, long status);

// A proxy URL without its user name and password, for showing.
std::string proxy_for_display(const std::string& proxy_url);

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string reason_phrase(long status);

// True when the list holds a header of that name, compared without regard to case.
bool has_header(const HeaderList& headers, std::string_view name);

}  // namespace korvanta::updater
