// The durable write replaces a file whole, leaves nothing beside it, and says what it was doing when it
// fails; the atomic replacement of a data file makes its folder first.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/atomic_file.h"
#include "system/durability.h"

namespace korvanta::system {
namespace {

namespace fs = std::filesystem;

struct ScratchFolder {
  fs::path path;
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "korvanta-durability-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~ScratchFolder() { fs::remove_all(path); }
};

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(DurableWrite, ReplacesTheWholeFileWithItsModeAndLeavesNothingBeside) {
  ScratchFolder folder;
  const fs::path file = folder.path / "record";
  ASSERT_TRUE(write_file_durably(file, "a longer first content\n"));
  ASSERT_TRUE(write_file_durably(file, "second\n", 0640));
  EXPECT_EQ(contents(file), "second\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(folder.path), std::vector<std::string>{"record"});
}

TEST(DurableWrite, AFailureSaysWhatWasBeingDoneAndKeepsItsKind) {
  ScratchFolder folder;
  const fs::path file = folder.path / "missing" / "record";
  const auto written = write_file_durably(file, "text");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(written.error().message.rfind("cannot create a file beside " + file.string() + ": ", 0), 0u)
      << written.error().message;

  // A folder in the way of the file: the rename fails, and the temporary file does not stay.
  fs::create_directory(folder.path / "taken");
  fs::create_directory(folder.path / "taken" / "inside");
  const auto renamed = write_file_durably(folder.path / "taken", "text");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message.rfind("cannot rename a file to ", 0), 0u) << renamed.error().message;
  EXPECT_EQ(names_in(folder.path), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, MakesItsFolderThenWritesDurably) {
  ScratchFolder folder;
  const fs::path file = folder.path / "made" / "inside" / "state";
  ASSERT_TRUE(replace_file_atomically(file, "x=1\n"));
  ASSERT_TRUE(replace_file_atomically(file, "x=2\n"));
  EXPECT_EQ(contents(file), "x=2\n");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"state"});
}

}  // namespace
}  // namespace korvanta::system
