/*
 * Measures free room, file system identity and the space a tree occupies; the first two report
 * errors, while the tree sum skips what it cannot read.
 */
#include "system/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <set>
#include <utility>

#include "system/system_error.h"

namespace korvanta::system {

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return os_error(errno);
  // f_bavail leaves out blocks reserved for root and counts in f_frsize units.
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

Result<dev_t> file_system_of(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return os_error(errno);
  return st.st_dev;
}

std::uint64_t bytes_on_disk(const std::filesystem::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  auto count = [&](const std::filesystem::path& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    // A file with two links in the tree counts once, as its second emplace fails. Directories are
    // exempt because subdirectories can raise their link count.
    if (st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !seen.emplace(st.st_dev, st.st_ino).second) return;
    total += static_cast<std::uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
  };
  // The iterator below yields only what is under the root, not the root itself.
  count(root);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) count(it->path());
  return total;
}

}  // namespace korvanta::system
