#pragma once
// The per-launch invoke key: every page call must carry it, or the command gate drops the call.

#include <string>
#include <string_view>

namespace korvanta::page_services {

// 256 bits from the operating system's cryptographic random source, as 64 lower-case hex digits. Both
// functions need the cryptographic library ready (initialise_crypto, done at start-up).
std::string make_invoke_key();

// Compares two keys in time that depends only on their lengths, never on where they differ.
bool invoke_keys_equal(std::string_view a, std::string_view b);

}  // namespace korvanta::page_services
