/*
 * Takes exclusive flock locks without blocking in the kernel and ties each to the descriptor a
 * FileLock owns. Both factories go through lock_now: one gives up at once, the other retries until
 * its limit. A moved-from object holds -1, so a descriptor that changes hands is closed by its
 * last owner alone.
 */
#include "system/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "system/system_error.h"

namespace korvanta::system {
namespace {

// 0 when the lock was taken, otherwise the errno value (EWOULDBLOCK: someone else holds it).
int lock_now(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_error(errno);
  // The error comes back as a value, so the close below cannot overwrite it through errno.
  if (int err = lock_now(fd); err != 0) {
    close(fd);  // read-only
    return os_error(err);
  }
  return FileLock(fd);
}

Result<FileLock> FileLock::acquire_own_lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  FileLock held(fd);  // closes it on every way out
  struct stat st;
  if (fstat(fd, &st) != 0) return os_error(errno);
  // fstat judged the open descriptor, so these tests concern the very file that gets locked,
  // whatever happens to its name. 077 covers the group and other bits: 0600 passes, 0640 does not.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return make_error("The lock file " + path.string() + " is not this user's own", ErrorKind::Permission);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int err = lock_now(fd);
    if (err == 0) return held;
    if (err != EWOULDBLOCK) return os_error(err);
    // The clock is read after an attempt, so even a limit of 0 gets one try.
    if (std::chrono::steady_clock::now() >= deadline)
      return make_error("Another installation of this application is under way", ErrorKind::Busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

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
