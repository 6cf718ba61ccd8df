#include "updater/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "config/build_settings.h"

namespace korvanta::updater {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex test_ca_mutex;
std::string test_ca_file;  // guarded by test_ca_mutex

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The trust to add on top of libcurl's default: the system bundle followed by the extra CA files, as one
// PEM blob (a CA blob replaces libcurl's default CA file, so the system bundle is carried in it too).
// Empty when there is nothing extra, so the product uses libcurl's default trust untouched.
std::string extra_trust_blob(CURL* handle) {
  std::vector<std::string> extra_files;
  if (build_settings::kExtraCaFile[0] != '\0') extra_files.emplace_back(build_settings::kExtraCaFile);
  {
    std::lock_guard lock(test_ca_mutex);
    if (!test_ca_file.empty()) extra_files.push_back(test_ca_file);
  }
  std::string extra;
  for (const auto& file : extra_files) {
    std::string pem = read_file(file);
    if (!pem.empty()) extra += pem + "\n";
  }
  if (extra.empty()) return {};

  std::string blob;
  char* system_bundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle != nullptr) {
    blob = read_file(system_bundle);
    if (!blob.empty()) blob += "\n";
  }
  return blob + extra;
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
  std::function<void(std::string_view)> on_chunk;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after an interim answer or a redirect): only the last one's headers count.
    t->response.headers.clear();
    return n;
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
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_done) return n;  // body of an answer that is not the final one
  if (t->on_chunk) {
    t->on_chunk(std::string_view(data, n));
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpClient::user_agent() { return std::string("korvanta-updater/") + build_settings::kVersion; }

HttpClient::HttpClient(std::string user_agent) : user_agent_(std::move(user_agent)) {}

void HttpClient::set_extra_ca_file_for_tests(std::string path) {
  std::lock_guard lock(test_ca_mutex);
  test_ca_file = std::move(path);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const HeaderList& headers,
                                     std::function<void(const HttpResponse& head)> on_headers,
                                     std::function<void(std::string_view piece)> on_chunk) const {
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

  std::string trust = extra_trust_blob(h);
  curl_blob trust_blob{trust.data(), trust.size(), CURL_BLOB_NOCOPY};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust_blob);
  // Only web addresses, and a redirect may only lead to an HTTPS address: a hop to plain HTTP would
  // undo the HTTPS-only rule of the update endpoints.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // No time-out and no proxy of our own: libcurl reads the usual proxy environment variables itself.

  CURLcode rc = curl_easy_perform(h);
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
