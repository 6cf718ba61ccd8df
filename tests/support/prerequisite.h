#pragma once
// A test that cannot run without something the machine lacks (root, a second file system, a mount): under
// CI=true that is a failure, because the test command installs and sets up everything it needs; elsewhere
// the test is skipped with a message that says what was missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace korvanta::testing {

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace korvanta::testing

// Use in a test body or SetUp: returns from it when `condition` is false.
#define KORVANTA_REQUIRE(condition, what)                                      \
  do {                                                                         \
    if (!(condition)) {                                                        \
      if (::korvanta::testing::running_under_ci())                             \
        FAIL() << "missing prerequisite under CI: " << what;                   \
      else                                                                     \
        GTEST_SKIP() << "SKIPPED, missing prerequisite: " << what;             \
    }                                                                          \
  } while (0)
