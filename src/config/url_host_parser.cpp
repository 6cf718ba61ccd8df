#include "config/url_host_parser.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

// The steps below follow the standard's algorithms (host parser, domain to ASCII, ends in a number, IPv4
// parser, IPv4 number parser, IPv6 parser, host serializer) in its order; a failure carries the name of
// the validation error the standard gives at that step.

namespace korvanta {
namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

Error host_error(std::string validation_error) { return make_error("Bad hostname: " + std::move(validation_error)); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool has_forbidden_domain_code_point(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); });
}

// "%" and two hex digits become that byte; any other "%" stays as it is (and is then refused as a
// forbidden domain code point).
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// The standard decodes the bytes as UTF-8 with U+FFFD for each bad sequence, and U+FFFD then fails domain
// to ASCII: refusing text that is not UTF-8 gives the same answer.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t min, code_point;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code_point = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code_point = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code_point = b0 & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (b & 0x3F);
    }
    if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

// Domain to ASCII with beStrict false: UTS #46 ToASCII, nontransitional, without the hyphen, STD3 and
// length checks. An ASCII domain with no "xn--" label only needs lower-casing (the standard says as much);
// anything else goes through libidn2, which is stricter in places (docs/urls.md).
Result<std::string> domain_to_ascii(const std::string& domain) {
  // libidn2 reads a C string, so a NUL must not reach it. Mapping changes no ASCII code point other than
  // upper-case letters, so a forbidden one here is one in the result as well.
  if (has_forbidden_domain_code_point(domain)) return host_error("domain-invalid-code-point");

  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const auto labels = split_on_dots(domain);
  if (ascii && std::none_of(labels.begin(), labels.end(), starts_with_xn)) {
    result = domain;
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  } else {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK) return host_error(std::string("domain-to-ASCII (") + idn2_strerror(rc) + ")");
    result = owned.get();
  }
  // Code points that IDNA maps to nothing ("\u00AD" alone) leave nothing.
  if (result.empty()) return host_error("domain-to-ASCII (empty result)");
  // A full-width "／" or "％" becomes ASCII only here.
  if (has_forbidden_domain_code_point(result)) return host_error("domain-invalid-code-point");
  return result;
}

// Numbers past 2^32 only need to stay past it: parsing saturates here instead of overflowing.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal, "0" octal; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kSaturated);
  }
  return value;
}

bool ends_in_a_number(std::string_view text) {
  auto parts = split_on_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return host_error("IPv4-too-many-parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return host_error("IPv4-non-numeric-part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return host_error("IPv4-out-of-range-part");
  // The last number fills the bytes the others left: 256^(5 - count) is its limit.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return host_error("IPv4-out-of-range-part");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Result<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  constexpr int kEof = -1;
  const auto c = [&] { return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : kEof; };
  const auto next = [&] { return pointer + 1 < input.size() ? static_cast<unsigned char>(input[pointer + 1]) : kEof; };

  if (c() == ':') {
    if (next() != ':') return host_error("IPv6-invalid-compression");
    pointer += 2;
    compress = ++piece_index;
  }
  while (c() != kEof) {
    if (piece_index == 8) return host_error("IPv6-too-many-pieces");
    if (c() == ':') {
      if (compress) return host_error("IPv6-multiple-compression");
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(c()) >= 0) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return host_error("IPv4-in-IPv6-invalid-code-point");
      pointer -= length;
      if (piece_index > 6) return host_error("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (c() != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return host_error("IPv4-in-IPv6-invalid-code-point");
          }
        }
        if (!is_digit(c())) return host_error("IPv4-in-IPv6-invalid-code-point");
        while (is_digit(c())) {
          const unsigned number = c() - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return host_error("IPv4-in-IPv6-invalid-code-point");
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return host_error("IPv4-in-IPv6-out-of-range-part");
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return host_error("IPv4-in-IPv6-too-few-parts");
      break;
    } else if (c() == ':') {
      ++pointer;
      if (c() == kEof) return host_error("IPv6-invalid-code-point");
    } else if (c() != kEof) {
      return host_error("IPv6-invalid-code-point");
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return host_error("IPv6-too-few-pieces");
  }
  return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(address[i]));
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

}  // namespace

Result<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return host_error("host-missing");
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return host_error("IPv6-unclosed");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.error();
    return serialize_ipv6(*address);
  }
  const std::string domain = percent_decode(input);
  if (!is_utf8(domain)) return host_error("domain-to-ASCII (not UTF-8)");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii.error();
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return ipv4.error();
    return serialize_ipv4(*ipv4);
  }
  return std::move(*ascii);
}

}  // namespace korvanta
