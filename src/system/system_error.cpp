#include "system/system_error.h"

#include <cstring>

namespace korvanta::system {

std::string error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace korvanta::system
