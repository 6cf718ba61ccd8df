#pragma once
// An exclusive advisory lock (flock) on a file or directory, held for the object's lifetime. The
// descriptor is close-on-exec, so a program this process starts never inherits the lock. No wait is
// without a limit: a lock that anyone else holds ends the attempt, at once or after a given time.

#include <chrono>
#include <filesystem>

#include "common/result.h"

namespace korvanta::system {

class FileLock {
 public:
  // Fails at once (with EWOULDBLOCK's text, kind Busy) when another holder has it.
  static Result<FileLock> try_acquire(const std::filesystem::path& path);

  // A lock file of this user's own: created with mode 0600 if it is missing, and refused unless it is a
  // regular file that this user owns and nobody else may open, so that no other user can hold it. Waits
  // at most `limit` for another holder to let go; then fails with kind Busy.
  static Result<FileLock> acquire_own_lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvanta::system
