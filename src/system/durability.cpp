#include "system/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "system/file_io.h"
#include "system/system_error.h"
#include "system/unique_fd.h"

namespace korvanta::system {
void start_write_out(const std::filesystem::path& file) {
  const auto fd = UniqueFd::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a head start: whatever this does not write, the sync that follows does.
  if (fd) (void)sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

namespace {
constexpr std::size_t kMostWaiting = 256;
}  // namespace

BackgroundWriteOut::BackgroundWriteOut() {
  try {
    worker_.emplace([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: add() starts each write-out itself.
  }
}

BackgroundWriteOut::~BackgroundWriteOut() {
  if (!worker_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  added_.notify_one();
  worker_->join();
}

void BackgroundWriteOut::add(std::filesystem::path file) {
  if (!worker_) return start_write_out(file);
  {
    std::lock_guard lock(mutex_);
    if (files_.size() >= kMostWaiting) return;
    files_.push_back(std::move(file));
  }
  added_.notify_one();
}

void BackgroundWriteOut::run() {
  for (;;) {
    std::filesystem::path file;
    {
      std::unique_lock lock(mutex_);
      added_.wait(lock, [this] { return !files_.empty() || stopping_; });
      if (stopping_) return;
      file = std::move(files_.front());
      files_.pop_front();
    }
    start_write_out(file);
  }
}

Result<void> sync_file_system(const std::filesystem::path& path) {
  const auto fd = UniqueFd::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  if (syncfs(fd->get()) != 0) return os_error(errno);
  return success();
}

Result<void> sync_entry(const std::filesystem::path& path) {
  const auto fd = UniqueFd::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return fd.error();
  if (fsync(fd->get()) != 0) return os_error(errno);
  return success();
}

Result<void> write_file_durably(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    const auto fd = UniqueFd::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!fd) return fd.error();
    if (auto written = write_all(fd->get(), text); !written) return written;
    if (fsync(fd->get()) != 0) return os_error(errno);
  }
  if (rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());  // best effort: a stray ".tmp" is never read
    return os_error(err);
  }
  return sync_entry(file.parent_path());
}

Result<void> remove_file_durably(const std::filesystem::path& file) {
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return sync_entry(file.parent_path());
}

}  // namespace korvanta::system
