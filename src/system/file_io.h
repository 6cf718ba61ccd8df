#pragma once
// Whole reads and writes on a descriptor: a short write is continued, an interrupted call repeated, and a
// failure reported in the system's words. The reads with a deadline fail with kind TimedOut once it has
// passed, for input from a writer that may stop without ending it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvanta::system {

Result<void> write_all(int fd, std::string_view data);

using Deadline = std::chrono::steady_clock::time_point;

// One line (without its "\n") of at most `limit` bytes, read byte by byte so that nothing after it is
// taken from the descriptor. Fails at the end of input, on a longer line, and on a read error.
Result<std::string> read_line(int fd, std::size_t limit);
// The same, whole before `deadline`.
Result<std::string> read_line(int fd, std::size_t limit, Deadline deadline);

// Up to `size` bytes; fewer only at the end of input.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);
// The same, all of them before `deadline`.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size, Deadline deadline);

}  // namespace korvanta::system
