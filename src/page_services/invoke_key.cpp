#include "page_services/invoke_key.h"

#include <sodium.h>

#include <array>

namespace korvanta::page_services {

std::string make_invoke_key() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();  // the terminating NUL
  sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

bool invoke_keys_equal(std::string_view a, std::string_view b) {
  // The key's length is no secret (it is fixed); only its content must not leak through timing.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvanta::page_services
