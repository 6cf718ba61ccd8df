#pragma once
// The address of the page a window shows in place of one that cannot be reached: the shell's own scheme,
// the window's serial in the host. The backend serves that page from the scheme (gtk/page_recovery.cpp),
// so it reads back which window asks for it from an address of its own making, and refuses every other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::shell {

// The scheme of the shell's own page for a page that cannot be reached; no page script runs there.
inline constexpr char kUnreachableScheme[] = "korvanta-unreachable";

// "korvanta-unreachable://window-<serial>/".
std::string unreachable_page_address(std::uint64_t window_serial);

// The window serial of an address that unreachable_page_address made, exactly; none for any other text.
std::optional<std::uint64_t> unreachable_page_window(std::string_view address);

}  // namespace korvanta::shell
