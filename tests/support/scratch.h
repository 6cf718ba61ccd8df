#pragma once
// Scratch folders and files for tests: a folder of the test's own that goes with everything in it, and
// whole files written and read back.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvanta::testing {

// A new, empty folder `<prefix>-XXXXXX` in `parent` (made by mkdtemp, so only this user may enter it),
// removed with everything in it when the object goes. The default parent is /tmp itself, not TMPDIR,
// which several tests point elsewhere; pass std::filesystem::temp_directory_path() to follow TMPDIR. A
// folder that cannot be made throws: a test without it has nowhere to run.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "korvanta-test", const std::filesystem::path& parent = "/tmp");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// `contents` as the whole file, its folders made first.
void write_file(const std::filesystem::path& file, std::string_view contents);

}  // namespace korvanta::testing
