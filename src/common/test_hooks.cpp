/*
 * In a test build, two environment variables copied at load time decide where the process stops
 * and which metered answer it gives; in other builds neither has an effect.
 */
#include "common/test_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvanta {

#ifdef KORVANTA_TEST_HOOKS

namespace {
// Read as the program loads, before main: the privileged step clears its environment when it starts.
const std::string pause_at = [] {
  const char* value = std::getenv("KORVANTA_PAUSE_AT");
  // An unset variable becomes an empty string, as a std::string cannot be built from a null
  // pointer.
  return std::string(value ? value : "");
}();
const std::string metered = [] {
  const char* value = std::getenv("KORVANTA_TEST_METERED");
  return std::string(value ? value : "");
}();
}  // namespace

std::optional<bool> test_network_metered() {
  if (metered == "1") return true;
  if (metered == "0") return false;
  return std::nullopt;
}

void test_pause_point(std::string_view name) {
  if (pause_at != name) return;
  const std::string line = "paused at " + std::string(name) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // SIGSTOP cannot be caught or ignored; after a SIGCONT the program carries on from here.
  raise(SIGSTOP);
}

#else

void test_pause_point(std::string_view) {}
std::optional<bool> test_network_metered() { return std::nullopt; }

#endif

}  // namespace korvanta
