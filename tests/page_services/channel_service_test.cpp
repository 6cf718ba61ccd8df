// The channel service's own reading of a channel identifier. (Fetching a queued payload through the gate:
// command_gate_test.cpp.)

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "page_services/channel_service.h"

namespace korvanta::page_services {
namespace {

// The text is decimal digits with at most one leading plus. Spaces, a second sign and a
// hexadecimal prefix make the whole text invalid instead of ending the number early.
TEST(ChannelService, ParsesChannelIdentifiers) {
  struct Case {
    const char* text;
    // Unset means refused, which keeps bad text apart from the valid identifier 0.
    std::optional<std::uint32_t> id;
  };
  // The value is limited, not the length: many zeros before a 1 still give 1, while 4294967296,
  // one above the 32-bit maximum, gives nothing.
  for (const Case& c : std::vector<Case>{{"0", 0u},
                                         {"+0", 0u},
                                         {"4294967295", 4294967295u},
                                         {"000000000000000000001", 1u},
                                         {"4294967296", std::nullopt},
                                         {"99999999999999999999999", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"++1", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"1 ", std::nullopt},
                                         {"0x1", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ChannelService::parse_channel_id(c.text), c.id);
  }
}

}  // namespace
}  // namespace korvanta::page_services
