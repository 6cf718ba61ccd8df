#pragma once
// A log file that grows by whole lines and stays about a given size, shared by every process of this user
// that writes it. Each line goes to the file in one write(2) on a descriptor opened with O_APPEND, so lines
// of two writers never mix and a process killed at any moment leaves no half line. When a line would take
// the file past its cap, the file becomes "<file>.1" (replacing the older one there) and a new file begins.
// Every append holds a lock (flock on "<file>.lock", in the same folder) while it decides and writes: two
// processes that find the file full at once rotate it once, and no line is written to a file that is being
// renamed away.
//
// A log that cannot be written costs nothing else: append drops the line and returns.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korvanta::system {

class AppendLog {
 public:
  static constexpr std::uint64_t kDefaultCap = 1024 * 1024;

  // `file` is created with mode 0600, its folder (and the folders above it that are missing) with mode
  // 0700, at the first append. Nothing is opened through a symbolic link at the file's own name.
  explicit AppendLog(std::filesystem::path file, std::uint64_t cap = kDefaultCap);

  // Appends `line` and a newline. A line break inside `line` becomes a space; a line longer than
  // kMaxLine is cut there.
  void append(std::string_view line) const noexcept;

  const std::filesystem::path& file() const { return file_; }

  static constexpr std::size_t kMaxLine = 16 * 1024;

 private:
  std::filesystem::path file_;
  std::uint64_t cap_;
};

}  // namespace korvanta::system
