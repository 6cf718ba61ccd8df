#include "updater/http_client.h"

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

Result<HttpResponse> HttpClient::get(const std::string& url, const HeaderList& headers,
                                     std::function<void(const HttpResponse& head)> on_headers,
                                     ChunkSink on_chunk) const {
  try {
    global_init_once();
    const Error send_error = make_error("error sending request for url (" + url + ")");
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return send_error;
    CURL* h = handle.get();

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& [name, value] : headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next == nullptr) return send_error;
      header_list.release();
      header_list.reset(next);
    }

    Transfer transfer;
    transfer.handle = h;
    transfer.on_headers = std::move(on_headers);
    transfer.on_chunk = std::move(on_chunk);
    transfer.stall_limit = options_.stall_timeout;

    std::string trust = trust_blob(h, options_.extra_ca_file);
    curl_blob trust_data{trust.data(), trust.size(), CURL_BLOB_NOCOPY};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust_data);
    // Only web addresses, and a redirect may only lead to an HTTPS address: a hop to plain HTTP would
    // undo the HTTPS-only rule of the update endpoints.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Larger pieces mean fewer calls per megabyte of an archive.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // No overall time-out (an archive may take long on a slow line), but neither a connection attempt
    // nor a silent transfer may hang for ever. The proxy comes from the usual environment variables.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    CURLcode rc = curl_easy_perform(h);
    if (transfer.callback_error) return *transfer.callback_error;
    if (rc != CURLE_OK) {
      if (transfer.head_done) return make_error("request or response body error");
      return send_error;
    }
    if (!transfer.head_done) {
      // A body-less answer whose header block libcurl finished without a blank line reaching us.
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
      transfer.head_done = true;
      if (transfer.on_headers) transfer.on_headers(transfer.response);
    }
    return std::move(transfer.response);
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
