#include "system/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "system/system_error.h"

namespace korvanta::system {

Result<FileLock> FileLock::lock(const std::filesystem::path& path, bool wait) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_error(error_text(errno));
  const int operation = LOCK_EX | (wait ? 0 : LOCK_NB);
  while (flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    close(fd);
    return make_error(error_text(err));
  }
  return FileLock(fd);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) { return lock(path, true); }
Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) { return lock(path, false); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace korvanta::system
