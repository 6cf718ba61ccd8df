/*
 * Holds the constant that the check macros test, and the handler that names a broken rule on
 * standard error before ending the process.
 */
#include "shell/thread_check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvanta::shell {

#ifdef KORVANTA_THREAD_CHECKS
const bool thread_checks_on = true;
#else
const bool thread_checks_on = false;
#endif

void thread_rule_broken(const char* rule, const char* file, int line) {
  const std::string text = std::string("korvanta: thread rule broken (") + rule + ") at " + file + ":" +
                           std::to_string(line) + "\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
  // abort runs no destructors or exit handlers.
  std::abort();
}

}  // namespace korvanta::shell
