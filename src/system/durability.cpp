#include "system/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "system/file_io.h"
#include "system/system_error.h"

namespace korvanta::system {
namespace {

// An open descriptor, closed when it goes; -1 when the open failed (errno tells why).
class Descriptor {
 public:
  Descriptor(const std::filesystem::path& path, int flags, mode_t mode = 0) : fd_(open(path.c_str(), flags, mode)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);  // read-only, or synced before: nothing is lost here
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void start_write_out(const std::filesystem::path& file) {
  Descriptor fd(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a head start: whatever this does not write, the sync that follows does.
  if (fd.get() >= 0) (void)sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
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
  Descriptor fd(path, O_RDONLY | O_CLOEXEC);
  if (fd.get() < 0) return os_error(errno);
  if (syncfs(fd.get()) != 0) return os_error(errno);
  return success();
}

Result<void> sync_entry(const std::filesystem::path& path) {
  Descriptor fd(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd.get() < 0) return os_error(errno);
  if (fsync(fd.get()) != 0) return os_error(errno);
  return success();
}

Result<void> write_file_durably(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    Descriptor fd(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd.get() < 0) return os_error(errno);
    if (auto written = write_all(fd.get(), text); !written) return written;
    if (fsync(fd.get()) != 0) return os_error(errno);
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
