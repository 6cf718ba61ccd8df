/*
 * Opens, replaces and closes descriptors for their single owner, and turns failures of open, pipe2
 * and an explicit close into errors.
 */
#include "system/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "system/system_error.h"

namespace korvanta::system {

Result<UniqueFd> UniqueFd::open(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  // Given up first, so that the destructor cannot close the number again, when it may already
  // belong to another file.
  const int fd = release();
  if (fd < 0) return success();
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return success();
}

Result<Pipe> open_pipe(int flags) {
  int ends[2];
  if (pipe2(ends, flags) != 0) return os_error(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace korvanta::system
