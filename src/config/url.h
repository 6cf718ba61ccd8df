#pragma once
// URLs, parsed and normalised by libcurl's URL API. A Url always holds an absolute address.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvanta {

class Url {
 public:
  // Parses an absolute URL; the error is the URL parser's own message.
  static Result<Url> parse(std::string_view text);
  // Resolves a reference (absolute or relative) against this URL by standard reference resolution.
  Result<Url> join(std::string_view reference) const;

  const std::string& str() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The explicit port, or the scheme's default port when there is none.
  std::optional<int> port_or_default() const { return port_; }
  const std::string& path() const { return path_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlBuilder;
  std::string href_, scheme_, host_, path_;
  std::optional<int> port_;
};

// Where a window starts: an absolute "url" is used as it is; "index.html" is the base itself; any other
// application path is resolved against the base.
Result<Url> resolve_window_url(std::string_view window_url, const Url& base);

}  // namespace korvanta
