/*
 * Two ways to name the running program: the string exec left in the auxiliary vector, and the
 * kernel's own link under /proc.
 */
#include "system/executable_path.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <vector>

namespace korvanta::system {

std::optional<std::string> executable_path_as_started() {
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') return std::nullopt;
  return std::string(started);
}

std::optional<std::string> running_executable() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long target short without an error, so a result that fills all 4096 bytes
  // counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace korvanta::system
