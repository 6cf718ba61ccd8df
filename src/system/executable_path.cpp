#include "system/executable_path.h"

#include <sys/auxv.h>

namespace korvanta::system {

std::optional<std::string> executable_path_as_started() {
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') return std::nullopt;
  return std::string(started);
}

}  // namespace korvanta::system
