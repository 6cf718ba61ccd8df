#pragma once
// Points where a test build (-DKORVANTA_TEST_HOOKS=ON) can stop the program, to kill it or cut the power
// there: the process stops itself (SIGSTOP) at the point that KORVANTA_PAUSE_AT names, after telling it on
// standard error. The product is built without them: there the call does nothing and reads nothing.

#include <string_view>

namespace korvanta {

#ifdef KORVANTA_TEST_HOOKS
void test_pause_point(std::string_view name);
#else
inline void test_pause_point(std::string_view) {}
#endif

}  // namespace korvanta
