/*
 * Turns an errno value into the project's Error, pairing the text strerror gives with a kind that
 * callers can branch on; both forms of os_error build on error_text and error_kind.
 */
#include "system/system_error.h"

#include <cerrno>
#include <cstring>

namespace korvanta::system {

std::string error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

ErrorKind error_kind(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::Permission;
    case ENOSPC:
    case EDQUOT: return ErrorKind::NoSpace;
    // On Linux this is the same number as EAGAIN.
    case EWOULDBLOCK: return ErrorKind::Busy;
    default: return ErrorKind::Other;
  }
}

Error os_error(int error_number) { return make_error(error_text(error_number), error_kind(error_number)); }

Error os_error(int error_number, std::string_view doing) { return with_context(os_error(error_number), doing); }

}  // namespace korvanta::system
