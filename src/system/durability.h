#pragma once
// Putting what a rename is about to make visible on disk first. A file system may write a rename to its
// journal before the data of the files it shows (ext4 does, for files written moments ago): after a power
// cut the new name then points at empty files. So an installation makes its new tree durable before the
// swap, and the folders whose entries changed after it. Linux here; on macOS F_FULLFSYNC and fsync.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/result.h"

namespace korvanta::system {

// Starts writing a file's data to disk now, without waiting (sync_file_range): a tree written this way,
// file by file as it is made, is on disk by the time one sync of its file system has waited for it.
void start_write_out(const std::filesystem::path& file);

// Whether a file of `size` bytes is worth an early write-out. Each one is a disk request of its own,
// while the sync writes many small files in a few large requests: for a bundle of mostly small files,
// starting every file's write-out costs more than the sync it saves, and starting only the larger ones'
// (which hold most of the bytes) costs less. The measurements are in bench/README.md (pipeline).
constexpr bool worth_early_write_out(std::uint64_t size) { return size >= 64 * 1024; }

// start_write_out for a stream of files, on a thread of its own: starting the write-out waits while the
// disk's queue is full, which would hold up the thread that writes the files. Files are taken in the
// order they are added; a file added while many wait (the disk is the bottleneck then anyway), and those
// not yet taken when it goes, are left to the sync that follows, so its memory stays small however many
// files there are. Without a thread (none could be started) each file's write-out starts in `add`.
class BackgroundWriteOut {
 public:
  BackgroundWriteOut();
  BackgroundWriteOut(const BackgroundWriteOut&) = delete;
  BackgroundWriteOut& operator=(const BackgroundWriteOut&) = delete;
  ~BackgroundWriteOut();

  void add(std::filesystem::path file);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<std::filesystem::path> files_;
  bool stopping_ = false;
  std::optional<std::thread> worker_;
};

// Waits until everything written to the file system that holds `path` is on disk (syncfs): data and
// metadata, ours and, as a side effect, other programs' too.
Result<void> sync_file_system(const std::filesystem::path& path);

// Waits until a file's data, or a folder's entries, are on disk (fsync of the file or folder itself).
Result<void> sync_entry(const std::filesystem::path& path);

// Writes `text` to `file` so that after a crash or a power cut the file holds either its old content or all
// of `text`, never a part: a temporary file beside it, synced, renamed over it, and the folder synced, so
// that the rename itself lasts. The folder must exist. Each failure says what was being done.
Result<void> write_file_durably(const std::filesystem::path& file, std::string_view text, mode_t mode = 0600);

// Removes a file and syncs its folder, so that the removal survives a crash.
Result<void> remove_file_durably(const std::filesystem::path& file);

}  // namespace korvanta::system
