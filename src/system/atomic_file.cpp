#include "system/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "system/system_error.h"

namespace korvanta::system {
namespace {

bool write_contents(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Error failure(const std::string& what, const std::filesystem::path& path, int error_number) {
  return Error{"cannot " + what + " " + path.string() + ": " + error_text(error_number)};
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents) {
  const std::filesystem::path folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failure("create", folder, ec.value());

  std::string temporary = file.string() + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failure("create a file beside", file, errno);
  const bool written = write_contents(fd, contents);
  const int write_error = errno;
  const bool synced = written && fsync(fd) == 0;
  const int sync_error = errno;
  close(fd);  // after fsync a write error has been reported already; close can add nothing to trust
  if (!written || !synced) {
    unlink(temporary.c_str());  // best effort: a stray temporary file beside it is never read
    return failure(written ? "sync" : "write", temporary, written ? sync_error : write_error);
  }
  if (rename(temporary.c_str(), file.c_str()) != 0) {
    const int rename_error = errno;
    unlink(temporary.c_str());  // best effort, as above
    return failure("rename a file to", file, rename_error);
  }
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failure("open", folder, errno);
  const bool dir_synced = fsync(dir) == 0;
  const int dir_error = errno;
  close(dir);  // read-only
  if (!dir_synced) return failure("sync", folder, dir_error);
  return success();
}

}  // namespace korvanta::system
