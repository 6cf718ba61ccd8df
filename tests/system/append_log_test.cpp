// The capped log file for real: its cap and its one older file, the modes it creates, links at its name,
// and processes that write it at once across a rotation.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "system/append_log.h"

namespace korvanta::system {
// Its own namespace: the test files of this program are compiled as one unit.
namespace append_log_test {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// The file's text as lines; `whole` is false when it does not end with a line break.
std::vector<std::string> lines_of(const fs::path& p, bool* whole = nullptr) {
  const std::string text = read_file(p);
  if (whole) *whole = text.empty() || text.back() == '\n';
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// "<tag> <number>" padded with dots to `width` characters.
std::string numbered(const std::string& tag, int n, std::size_t width) {
  std::string line = tag + " " + std::to_string(n) + " ";
  line.resize(width, '.');
  return line;
}

TEST(AppendLog, KeepsToItsCapWithOneOlderFile) {
  testing::ScratchDir dir("korvanta-append-log");
  const fs::path file = dir / "update.log";
  const AppendLog log(file, 1000);
  for (int i = 0; i < 25; ++i) log.append(numbered("line", i, 99));  // 100 bytes a line with its break

  // 2500 bytes through a cap of 1000: rotated twice, the oldest lines gone, the newest ones in order.
  const auto older = lines_of(file.string() + ".1");
  const auto current = lines_of(file);
  EXPECT_LE(fs::file_size(file), 1000u);
  EXPECT_LE(fs::file_size(file.string() + ".1"), 1000u);
  EXPECT_FALSE(fs::exists(file.string() + ".2"));
  std::vector<std::string> kept = older;
  kept.insert(kept.end(), current.begin(), current.end());
  ASSERT_EQ(kept.size(), 15u);  // ten a file: the third file's five lines and the ten before them
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], numbered("line", static_cast<int>(10 + i), 99));

  // A line longer than the cap still goes into a fresh file, whole; a line break inside a line does not
  // make two.
  log.append(std::string(1500, 'x'));
  EXPECT_EQ(read_file(file), std::string(1500, 'x') + "\n");
  log.append("one\ntwo");
  EXPECT_EQ(lines_of(file), std::vector<std::string>{"one two"});
}

TEST(AppendLog, MakesItsFolderPrivateAndFollowsNoLinkAtItsName) {
  testing::ScratchDir dir("korvanta-append-log");
  const fs::path folder = dir / "state/korvanta";
  const AppendLog log(folder / "update.log");
  log.append("first");
  EXPECT_EQ(mode_of(dir / "state"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "update.log"), 0600u);
  EXPECT_EQ(mode_of(folder / "update.log.lock"), 0600u);
  EXPECT_EQ(read_file(folder / "update.log"), "first\n");

  // A link at the log's name, or at the folder's, is not written through.
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "untouched\n";
  fs::remove(folder / "update.log");
  fs::create_symlink(elsewhere, folder / "update.log");
  log.append("second");
  EXPECT_EQ(read_file(elsewhere), "untouched\n");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  AppendLog(dir / "linked/update.log").append("third");
  EXPECT_TRUE(fs::is_empty(dir / "real"));

  // A folder that cannot be made: the line is lost, nothing else happens.
  std::ofstream(dir / "a-file") << "";
  AppendLog(dir / "a-file/sub/update.log").append("fourth");
  EXPECT_EQ(read_file(dir / "a-file"), "");
}

TEST(AppendLog, ProcessesWritingAtOnceLoseNoLineAcrossARotation) {
  testing::ScratchDir dir("korvanta-append-log");
  const fs::path file = dir / "update.log";
  constexpr int kWriters = 3;
  constexpr int kLines = 1500;
  constexpr std::size_t kWidth = 63;  // 64 bytes a line
  // 288,000 bytes in all through a cap of 200,000: one rotation, so every line is in one of the two files;
  // a second rotation (two writers rotating the same full file) would replace the older file and lose lines.
  constexpr std::uint64_t kCap = 200'000;

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      (void)read(start[0], &go, 1);  // every writer starts when the parent closes its end
      const AppendLog log(file, kCap);
      for (int i = 0; i < kLines; ++i) log.append(numbered("writer" + std::to_string(w), i, kWidth));
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  bool whole_older = false, whole_current = false;
  auto lines = lines_of(file.string() + ".1", &whole_older);
  const auto current = lines_of(file, &whole_current);
  EXPECT_TRUE(whole_older && whole_current);
  lines.insert(lines.end(), current.begin(), current.end());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
  // Every line whole, once, and each writer's in its own order.
  std::map<int, int> next;
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), kWidth) << line;
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer%d %d ", &w, &i), 2) << line;
    ASSERT_EQ(line, numbered("writer" + std::to_string(w), i, kWidth));
    EXPECT_EQ(i, next[w]) << line;
    next[w] = i + 1;
  }
  EXPECT_LE(fs::file_size(file.string() + ".1"), kCap);
}

}  // namespace
}  // namespace append_log_test
}  // namespace korvanta::system
