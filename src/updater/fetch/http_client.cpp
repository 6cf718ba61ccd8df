#include "updater/fetch/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

#include "config/build_settings.h"

namespace korvanta::updater {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The trust to use instead of libcurl's default when an extra CA is configured: the system bundle
// followed by the extra CA, as one PEM blob (a CA blob replaces libcurl's default CA file). Empty when
// there is nothing extra, so the product uses libcurl's default trust untouched.
std::string trust_blob(CURL* handle, const std::string& extra_ca_file) {
  if (extra_ca_file.empty()) return {};
  std::string extra = read_file(extra_ca_file);
  if (extra.empty()) return {};
  std::string blob;
  char* system_bundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle != nullptr) {
    blob = read_file(system_bundle);
    if (!blob.empty()) blob += "\n";
  }
  return blob + extra + "\n";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response;
  bool head_done = false;  // the final response's status and headers are known
  std::function<void(const HttpResponse&)> on_headers;
  HttpClient::ChunkSink on_chunk;
  // Set by a callback that had to end the transfer; reported instead of libcurl's own code.
  std::optional<Error> callback_error;
  // The stall limit: when a byte last arrived (or the transfer began).
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_received = 0;
  Clock::duration stall_limit{};
};

// libcurl calls back from C: nothing may throw through it. An exception becomes the transfer's error.
template <typename F>
bool guarded(Transfer* t, F&& body) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    t->callback_error = make_error("out of memory while receiving the response");
  } catch (const std::exception& e) {
    t->callback_error = make_error(e.what());
  } catch (...) {
    t->callback_error = make_error("the response could not be handled");
  }
  return false;
}

void handle_header_line(Transfer* t, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after an interim answer or a redirect): only the last one's headers count.
    t->response.headers.clear();
    return;
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // 0: the proxy's answer to CONNECT; 1xx: interim; 3xx with a location: libcurl follows it.
    const bool interim = code == 0 || (code >= 100 && code < 200);
    const bool followed = code >= 300 && code < 400 && code != 304 && t->response.headers.count("location") > 0;
    if (!interim && !followed && !t->head_done) {
      t->head_done = true;
      t->response.status = code;
      if (t->on_headers) t->on_headers(t->response);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  return guarded(t, [&] { handle_header_line(t, std::string_view(data, n)); }) ? n : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_done) return n;  // body of an answer that is not the final one
  const bool ok = guarded(t, [&] {
    if (!t->on_chunk) {
      t->response.body.append(data, n);
      return;
    }
    if (auto taken = t->on_chunk(std::string_view(data, n)); !taken) t->callback_error = taken.error();
  });
  return ok && !t->callback_error ? n : CURL_WRITEFUNC_ERROR;
}

// Ends a transfer that has received nothing for the stall limit, be it the answer or its body.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (received != t->last_received) {
    t->last_received = received;
    t->last_progress = now;
    return 0;
  }
  return now - t->last_progress > t->stall_limit ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpClient::user_agent() { return std::string("korvanta-updater/") + build_settings::kVersion; }

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  if (options_.user_agent.empty()) options_.user_agent = user_agent();
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    const std::string& key = header.first;
    return key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

namespace {

constexpr int kMaxRedirects = 10;

// One request through one proxy (or libcurl's own choice when `proxy` is absent).
struct Outcome {
  CURLcode rc = CURLE_OK;
  long connect_code = 0;  // the proxy's answer to CONNECT, 0 when there was none
  bool connected = false;  // a connection (to the server or the proxy) was made
  std::optional<std::string> redirect;  // where a followed redirect leads
};

// libcurl's name for a proxy URL's scheme, or empty when it cannot use it. A SOCKS 5 proxy is handed
// the host name, as GIO's does, so that the proxy resolves it.
std::string curl_proxy(const std::string& proxy) {
  const auto colon = proxy.find("://");
  if (colon == std::string::npos) return {};
  const std::string scheme = lower(proxy.substr(0, colon));
  const std::string rest = proxy.substr(colon);
  if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5h")
    return scheme + rest;
  if (scheme == "socks" || scheme == "socks5") return "socks5h" + rest;
  return {};
}

bool is_direct(const std::string& proxy) { return lower(proxy) == "direct://"; }

// A failure to reach the proxy (or, going direct, the server): the next proxy in the list may work.
bool unreachable(const Outcome& o) {
  if (o.connected || o.connect_code != 0) return false;
  return o.rc == CURLE_COULDNT_CONNECT || o.rc == CURLE_COULDNT_RESOLVE_PROXY ||
         o.rc == CURLE_COULDNT_RESOLVE_HOST || o.rc == CURLE_OPERATION_TIMEDOUT;
}

std::string host_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = lower(part);
    curl_free(part);
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) host += std::string(":") + part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

std::string proxy_for_display(const std::string& proxy_url) {
  const auto colon = proxy_url.find("://");
  if (colon == std::string::npos) return proxy_url;
  const auto authority = colon + 3;
  const auto end = proxy_url.find_first_of("/?#", authority);
  const auto at = proxy_url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < authority) return proxy_url;
  return proxy_url.substr(0, authority) + proxy_url.substr(at + 1);
}

std::string proxy_authentication_error(const std::string& proxy_url, long status) {
  const bool had_credentials = proxy_for_display(proxy_url) != proxy_url;
  return "The proxy " + proxy_for_display(proxy_url) +
         (had_credentials ? " did not accept the user name and password it was given"
                          : " asks for a user name and password") +
         " (" + std::to_string(status) + " " + reason_phrase(status) + ")";
}

namespace {

// The proxy a request goes through: a proxy URL in libcurl's terms, "" to go direct, or nothing for
// libcurl's own reading of the proxy environment variables.
using ProxyChoice = std::optional<std::string>;

// One request that was performed, through the first proxy that could be reached.
struct Attempt {
  Transfer transfer;
  Outcome outcome;
  ProxyChoice proxy;

  bool via_proxy() const { return proxy && !proxy->empty(); }
};

// One GET, from its first address to the answer: for each address the proxies are asked for, the handle
// is configured for one of them and the request performed, and a redirect leads to the next address.
class Request {
 public:
  Request(const HttpOptions& options, const std::string& url, const HeaderList& headers,
          std::function<void(const HttpResponse&)> on_headers, HttpClient::ChunkSink on_chunk)
      : options_(options),
        send_error_(make_error("error sending request for url (" + url + ")")),
        target_(url),
        sent_(headers),
        on_headers_(std::move(on_headers)),
        on_chunk_(std::move(on_chunk)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  HttpResult run() {
    handle_.reset(curl_easy_init());
    if (!handle_) return send_error_;
    trust_ = trust_blob(handle_.get(), options_.extra_ca_file);
    trust_data_ = curl_blob{trust_.data(), trust_.size(), CURL_BLOB_NOCOPY};
    for (int hop = 0;; ++hop) {
      auto proxies = proxies_for_target();
      if (!proxies) return proxies.error();
      Attempt attempt;
      if (auto performed = perform_through_first_reachable(*proxies, attempt); !performed) return performed.error();
      if (auto failure = failure_of(attempt)) return std::move(*failure);
      if (!attempt.outcome.redirect) return answer(attempt);
      if (auto followed = follow_redirect(*attempt.outcome.redirect, hop); !followed) return followed.error();
    }
  }

 private:
  // The proxies for the current address: the platform's answer, or libcurl's own discovery.
  Result<std::vector<ProxyChoice>> proxies_for_target() const {
    std::vector<ProxyChoice> proxies;
    if (!options_.proxies) {
      proxies.emplace_back(std::nullopt);
      return proxies;
    }
    auto named = options_.proxies(target_);
    if (!named) return make_error("could not find the proxy for url (" + target_ + "): " + named.error().message);
    for (const auto& p : *named) {
      if (is_direct(p)) {
        proxies.emplace_back("");
      } else if (auto usable = curl_proxy(p); !usable.empty()) {
        proxies.emplace_back(usable);
      }
    }
    if (named->empty()) proxies.emplace_back("");
    if (proxies.empty()) return send_error_;  // none that libcurl could use
    return proxies;
  }

  // Of several proxies the next is tried while one cannot be reached.
  Result<void> perform_through_first_reachable(const std::vector<ProxyChoice>& proxies, Attempt& attempt) {
    for (const auto& proxy : proxies) {
      attempt.transfer = Transfer{};
      attempt.transfer.handle = handle_.get();
      attempt.transfer.on_headers = on_headers_;
      attempt.transfer.on_chunk = on_chunk_;
      attempt.transfer.stall_limit = options_.stall_timeout;
      auto done = perform(proxy, attempt.transfer);
      if (!done) return done.error();
      attempt.outcome = *done;
      attempt.proxy = proxy;
      if (!unreachable(attempt.outcome) || attempt.transfer.callback_error) break;
    }
    return success();
  }

  // One request to the current address through `proxy`, into `transfer`.
  Result<Outcome> perform(const ProxyChoice& proxy, Transfer& transfer) {
    if (auto configured = configure(proxy, transfer); !configured) return configured.error();
    CURL* h = handle_.get();
    Outcome outcome;
    outcome.rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &outcome.connect_code);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    outcome.connected = connect_time > 0;
    if (outcome.rc == CURLE_OK && !transfer.head_done && transfer.response.headers.count("location") > 0) {
      char* location = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        outcome.redirect = location;
    }
    return outcome;
  }

  Result<void> configure(const ProxyChoice& proxy, Transfer& transfer) {
    header_list_.reset();
    for (const auto& [name, value] : sent_) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(header_list_.get(), line.c_str());
      if (next == nullptr) return send_error_;
      header_list_.release();
      header_list_.reset(next);
    }
    CURL* h = handle_.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, target_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust_data_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, one request at a time, so that each address gets its own proxy.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (proxy) {
      // The list is the whole answer: the environment's proxy variables must not add to it.
      curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    // Larger pieces mean fewer calls per megabyte of an archive.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // No overall time-out (an archive may take long on a slow line), but neither a connection attempt
    // nor a silent transfer may hang for ever.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    return success();
  }

  // The error that ends the request, if any; the final answer's status goes with it once it was known.
  std::optional<HttpResult> failure_of(const Attempt& attempt) const {
    const Transfer& transfer = attempt.transfer;
    if (transfer.callback_error) return fail(transfer, *transfer.callback_error);
    // The proxy still wants credentials after libcurl offered those it had (if any). Some proxies
    // (tinyproxy) refuse wrong ones with 401; an answer to CONNECT is the proxy's own either way.
    const long connect_code = attempt.outcome.connect_code;
    if (attempt.via_proxy() && (connect_code == 407 || connect_code == 401))
      return fail(transfer, make_error(proxy_authentication_error(*attempt.proxy, connect_code)));
    if (attempt.outcome.rc != CURLE_OK)
      return fail(transfer, transfer.head_done ? make_error("request or response body error") : send_error_);
    return std::nullopt;
  }

  // The final answer of a request that went through.
  HttpResult answer(Attempt& attempt) const {
    Transfer& transfer = attempt.transfer;
    if (!transfer.head_done) {
      // A body-less answer whose header block libcurl finished without a blank line reaching us.
      curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
      transfer.head_done = true;
      if (transfer.on_headers) transfer.on_headers(transfer.response);
    }
    if (attempt.via_proxy() && transfer.response.status == 407)
      return fail(transfer, make_error(proxy_authentication_error(*attempt.proxy, 407)));
    return std::move(transfer.response);
  }

  Result<void> follow_redirect(const std::string& location, int hop) {
    // A redirect may only lead to an HTTPS address: a hop to plain HTTP would undo the HTTPS-only
    // rule of the update endpoints.
    if (hop >= kMaxRedirects || lower(location.substr(0, 8)) != "https://") return send_error_;
    // Credentials meant for one host do not go to another.
    if (host_of(location) != host_of(target_)) {
      std::erase_if(sent_, [](const auto& header) {
        return lower(header.first) == "authorization" || lower(header.first) == "cookie";
      });
    }
    target_ = location;
    return success();
  }

  static HttpResult fail(const Transfer& transfer, Error error) {
    if (!transfer.head_done) return error;
    return HttpResult(std::move(error), transfer.response.status);
  }

  const HttpOptions& options_;
  const Error send_error_;  // named after the first address, whichever hop fails
  std::string target_;      // the address of the current hop
  HeaderList sent_;         // the headers for it
  std::function<void(const HttpResponse&)> on_headers_;
  HttpClient::ChunkSink on_chunk_;
  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::string trust_;
  curl_blob trust_data_{};
  std::unique_ptr<curl_slist, ListDeleter> header_list_;  // the current request's, alive while it runs
};

}  // namespace

HttpResult HttpClient::get(const std::string& url, const HeaderList& headers,
                           std::function<void(const HttpResponse& head)> on_headers, ChunkSink on_chunk) const {
  try {
    global_init_once();
    Request request(options_, url, headers, std::move(on_headers), std::move(on_chunk));
    return request.run();
  } catch (const std::bad_alloc&) {
    return make_error("out of memory while receiving the response");
  }
}

std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace korvanta::updater
