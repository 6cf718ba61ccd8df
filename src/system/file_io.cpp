#include "system/file_io.h"

#include <unistd.h>

#include <cerrno>

#include "system/system_error.h"

namespace korvanta::system {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

Result<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return make_error("the input ended before a whole line", ErrorKind::NotFound);
    if (c == '\n') return line;
    if (line.size() == limit) return make_error("a line of the input is longer than " + std::to_string(limit) + " bytes");
    line += c;
  }
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace korvanta::system
