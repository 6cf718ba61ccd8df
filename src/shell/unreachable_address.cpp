/*
 * Writes a window's serial into an address and reads it back, refusing text that differs from the
 * written form.
 */
#include "shell/unreachable_address.h"

#include <limits>

namespace korvanta::shell {
namespace {

constexpr std::string_view kPrefix = "://window-";

}  // namespace

std::string unreachable_page_address(std::uint64_t window_serial) {
  return std::string(kUnreachableScheme) + std::string(kPrefix) + std::to_string(window_serial) + "/";
}

std::optional<std::uint64_t> unreachable_page_window(std::string_view address) {
  const std::string_view scheme = kUnreachableScheme;
  // substr clamps to the text's length, so an address shorter than the scheme compares unequal
  // instead of throwing.
  if (address.substr(0, scheme.size()) != scheme) return std::nullopt;
  address.remove_prefix(scheme.size());
  if (address.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  address.remove_prefix(kPrefix.size());
  // The serial as std::to_string writes it: decimal digits, no sign, no leading zero, then the one "/".
  if (address.size() < 2 || address.back() != '/' || address.front() == '0') return std::nullopt;
  address.remove_suffix(1);
  std::uint64_t serial = 0;
  for (char c : address) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap to another window's serial:
    // after 1844674407370955161 a last digit 5 gives the largest value and passes, while 6 is
    // refused.
    if (serial > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    serial = serial * 10 + digit;
  }
  return serial;
}

}  // namespace korvanta::shell
