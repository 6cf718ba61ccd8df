#pragma once
// Points where a test build (-DKORVANTA_TEST_HOOKS=ON) can stop the program, to kill it or cut the power
// there: the process stops itself (SIGSTOP) at the point that KORVANTA_PAUSE_AT names, after telling it on
// standard error. The product is built without them: there the call does nothing and reads nothing. Only
// test_hooks.cpp sees the build setting, so the rest of the program compiles the same either way.

#include <optional>
#include <string_view>

namespace korvanta {

void test_pause_point(std::string_view name);

// A test build's answer to "is the network metered?" (KORVANTA_TEST_METERED=1 or 0), in place of the
// system's; none otherwise, and always none in the product.
std::optional<bool> test_network_metered();

}  // namespace korvanta
