// The address of the shell's unreachable page, read back from text of exactly its own length: the engine
// hands the backend the requested address, and nothing may be read past its end.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/unreachable_address.h"

using namespace korvanta::shell;

namespace {

// The address in a heap block of exactly its size, no terminator after it, so that the sanitizers' build
// catches any read past its end.
std::optional<std::uint64_t> window_of(const std::string& address) {
  std::unique_ptr<char[]> exact(new char[address.size()]);
  std::memcpy(exact.get(), address.data(), address.size());
  return unreachable_page_window(std::string_view(exact.get(), address.size()));
}

TEST(UnreachablePageAddress, OnlyTheShellsOwnFormNamesAWindow) {
  for (std::uint64_t serial : {1ull, 42ull, 18446744073709551615ull}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(window_of(unreachable_page_address(serial)), serial);
  }
  EXPECT_EQ(unreachable_page_address(7), "korvanta-unreachable://window-7/");

  const char* refused[] = {
      "",
      "korvanta-unreachable",
      "korvanta-unreachable:",
      "korvanta-unreachable:/",
      "korvanta-unreachable://",
      "korvanta-unreachable://w",
      "korvanta-unreachable://window",
      "korvanta-unreachable://window-",
      "korvanta-unreachable://window-/",
      "korvanta-unreachable://window-7",
      "korvanta-unreachable://window-7/x",
      "korvanta-unreachable://window-7/?q",
      "korvanta-unreachable://window-7//",
      "korvanta-unreachable://window-+7/",
      "korvanta-unreachable://window--7/",
      "korvanta-unreachable://window- 7/",
      "korvanta-unreachable://window-07/",
      "korvanta-unreachable://window-0/",
      "korvanta-unreachable://window-7a/",
      "korvanta-unreachable://window-18446744073709551616/",
      "korvanta-unreachable://window-99999999999999999999999/",
      "korvanta-unreachable://WINDOW-7/",
      "KORVANTA-UNREACHABLE://window-7/",
      "korvanta-unreachable://host/window-7/",
      "korvanta-unreachablX://window-7/",
      "https://window-7/",
  };
  for (const char* address : refused) EXPECT_EQ(window_of(address), std::nullopt) << '"' << address << '"';
}

}  // namespace
