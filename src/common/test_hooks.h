#pragma once
// Points where a test build (-DKORVANTA_TEST_HOOKS=ON) can stop the program, to kill it or cut the power
// there: the process stops itself (SIGSTOP) at the point that KORVANTA_PAUSE_AT names, after telling it on
// standard error. The product is built without them: there the call does nothing and reads nothing. Only
// test_hooks.cpp sees the build setting, so the rest of the program compiles the same either way.

#include <string_view>

namespace korvanta {

void test_pause_point(std::string_view name);

}  // namespace korvanta
