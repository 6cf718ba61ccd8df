/*
 * Loops over write, poll and read that turn partial and interrupted calls into whole results. The
 * public read_line and read_some overloads pass a deadline, or nullopt, to one shared loop each,
 * and that loop calls wait_readable before every read. A deadline is a fixed point on the steady
 * clock, so it bounds the whole line or block, not each single wait.
 */
#include "system/file_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "system/system_error.h"

namespace korvanta::system {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    // Only the accepted bytes leave the view: of 10 bytes with 4 written, the next round offers
    // the last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

namespace {

// Waits until `fd` can be read (data, its end, or an error the read then reports), at most until the
// deadline; without one, the read itself waits.
Result<void> wait_readable(int fd, const std::optional<Deadline>& deadline) {
  if (!deadline) return success();
  for (;;) {
    // Rounding up keeps a remainder of 0.3 ms as 1 ms; rounded down it would be 0 and count as
    // timed out too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_error("the input did not arrive in time", ErrorKind::TimedOut);
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return success();
    // An interrupted poll, like one that ran out, goes round again, where the time left is
    // computed afresh.
    if (ready < 0 && errno != EINTR) return os_error(errno);
  }
}

Result<std::string> read_line_before(int fd, std::size_t limit, const std::optional<Deadline>& deadline) {
  std::string line;
  for (;;) {
    if (auto readable = wait_readable(fd, deadline); !readable) return readable.error();
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return make_error("the input ended before a whole line", ErrorKind::NotFound);
    if (c == '\n') return line;
    // Tested after the newline and before appending: with a limit of 3, "abc" and its newline
    // pass, while the fourth byte of "abcd" fails.
    if (line.size() == limit) return make_error("a line of the input is longer than " + std::to_string(limit) + " bytes");
    line += c;
  }
}

Result<std::size_t> read_some_before(int fd, char* buffer, std::size_t size, const std::optional<Deadline>& deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (auto readable = wait_readable(fd, deadline); !readable) return readable.error();
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    // The end of input is no error here: the caller sees it as a count below `size`, possibly 0.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<std::string> read_line(int fd, std::size_t limit) { return read_line_before(fd, limit, std::nullopt); }

Result<std::string> read_line(int fd, std::size_t limit, Deadline deadline) {
  return read_line_before(fd, limit, deadline);
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  return read_some_before(fd, buffer, size, std::nullopt);
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size, Deadline deadline) {
  return read_some_before(fd, buffer, size, deadline);
}

}  // namespace korvanta::system
