/*
 * Wraps the rename calls so that errno comes back as the return value, and tells a missing
 * exchange feature from other failures.
 */
#include "system/directory_swap.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace korvanta::system {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

bool exchange_unsupported(int error_number) {
  return error_number == ENOSYS || error_number == EINVAL || error_number == EOPNOTSUPP ||
         error_number == ENOTSUP;
}

// Unlike the exchange, this replaces what was at `to`.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace korvanta::system
