#include "system/durability.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

Result<void> write_file_durably(const std::filesystem::path& file, std::string_view text, mode_t mode) {
  // A name of its own beside the file, so that two writers of the same file never write into one
  // temporary file; a stray one, left by a crash, is never read.
  std::string temporary = file.string() + ".XXXXXX";
  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return os_error(errno, "cannot create a file beside " + file.string());
  const auto abandoned = [&temporary](Error error) {
    unlink(temporary.c_str());  // best effort, as above
    return error;
  };
  if (mode != 0600 && fchmod(fd.get(), mode) != 0)
    return abandoned(os_error(errno, "cannot set the mode of " + temporary));
  if (auto written = write_all(fd.get(), text); !written)
    return abandoned(with_context(written.error(), "cannot write " + temporary));
  if (fsync(fd.get()) != 0) return abandoned(os_error(errno, "cannot sync " + temporary));
  fd.reset();  // after fsync a write error has been reported already; close can add nothing to trust
  if (rename(temporary.c_str(), file.c_str()) != 0)
    return abandoned(os_error(errno, "cannot rename a file to " + file.string()));
  // The folder as its path names it (a link to it included), as the rename went there.
  const std::filesystem::path folder = file.parent_path();
  const auto dir = UniqueFd::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return with_context(dir.error(), "cannot open " + folder.string());
  if (fsync(dir->get()) != 0) return os_error(errno, "cannot sync " + folder.string());
  return success();
}

Result<void> remove_file_durably(const std::filesystem::path& file) {
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return sync_entry(file.parent_path());
}

}  // namespace korvanta::system
