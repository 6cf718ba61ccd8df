#pragma once
// The host of an http or https URL, read as the WHATWG URL standard's host parser reads it: percent-decoded,
// mapped to ASCII through IDNA (libidn2), and taken as an IPv4 or IPv6 address where it is one. The text it
// returns is what libcurl receives, so that the program and libcurl name one host. docs/urls.md says how,
// and where libidn2 departs from the standard.

#include <string>
#include <string_view>

#include "common/result.h"

namespace korvanta {

// Parses the host text of a URL whose scheme is special (what stands between the authority's last "@" and
// its port, still percent-encoded) and returns it serialised: a lower-case ASCII domain, an IPv4 address in
// dotted decimal, or an IPv6 address in brackets, written the standard's way. A failure's message names the
// standard's validation error ("Bad hostname: IPv4-out-of-range-part").
Result<std::string> parse_special_host(std::string_view input);

}  // namespace korvanta
