#pragma once
// An exclusive advisory lock (flock) on a file or directory, held for the object's lifetime. The
// descriptor is close-on-exec, so a program this process starts never inherits the lock.

#include <filesystem>

#include "common/result.h"

namespace korvanta::system {

class FileLock {
 public:
  // Waits for the lock.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  // Fails at once (with EWOULDBLOCK's text) when another holder has it.
  static Result<FileLock> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static Result<FileLock> lock(const std::filesystem::path& path, bool wait);
  int fd_ = -1;
};

}  // namespace korvanta::system
