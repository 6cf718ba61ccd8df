#pragma once
// Checks of the thread rules the seam states in its comments ("main thread", "any thread but the main
// one"), placed where a call on the wrong thread would corrupt state or dead-lock the event loop. Test and
// sanitizer builds turn them on (KORVANTA_THREAD_CHECKS): a broken rule then ends the process at once,
// naming the rule and the place. The product builds with NDEBUG, so a plain assert would never run in CI.
// The setting reaches only thread_check.cpp (`thread_checks_on`): every other object is the same with the
// checks on or off, and in the product each check is one test of a constant that is false.

namespace korvanta::shell {

extern const bool thread_checks_on;

[[noreturn]] void thread_rule_broken(const char* rule, const char* file, int line);

}  // namespace korvanta::shell

// `platform` is a Platform (or anything with is_main_thread()).
#define KORVANTA_CHECK_MAIN_THREAD(platform)                                                 \
  do {                                                                                       \
    if (::korvanta::shell::thread_checks_on && !(platform).is_main_thread())                 \
      ::korvanta::shell::thread_rule_broken("main thread only", __FILE__, __LINE__);         \
  } while (0)
#define KORVANTA_CHECK_NOT_MAIN_THREAD(platform)                                             \
  do {                                                                                       \
    if (::korvanta::shell::thread_checks_on && (platform).is_main_thread())                  \
      ::korvanta::shell::thread_rule_broken("never on the main thread", __FILE__, __LINE__); \
  } while (0)
