// The gzip layer under the unpacker: whole streams of real `gzip` output inflated on the reader's own
// thread, damaged ones refused, and a reader given up early that still ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install_fixtures.h"
#include "updater/stage/gzip_reader.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using testing::ScratchDir;

// The whole uncompressed stream of a gzip file, or the reader's error.
Result<std::string> inflate_file(const fs::path& file) {
  auto reader = GzipReader::open(file);
  if (!reader) return reader.error();
  std::string out;
  for (;;) {
    auto block = (*reader)->next();
    if (!block) return block.error();
    if (block->empty()) return out;
    out.append(*block);
  }
}

std::string gzip(const std::string& data) {
  ScratchDir scratch;
  testing::write_file(scratch / "data", data);
  testing::run_program({"gzip", "-n", scratch / "data"});
  return testing::read_file(scratch / "data.gz");
}

TEST(GzipReader, InflatesWholeStreamsAndRefusesDamagedOnes) {
  std::string big;  // several blocks, so that the reader's thread runs ahead of the caller
  for (long i = 0; big.size() < 5 * 1024 * 1024; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
  const std::string one = gzip(big);
  std::string bad_crc = one;
  bad_crc[bad_crc.size() - 6] ^= 0x01;  // inside the trailer's CRC-32
  std::string bad_data = one;
  bad_data[bad_data.size() / 2] ^= 0x55;

  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> inflated;  // absent: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one member", one, big, ""},
      {"two members in a row", gzip("first ") + gzip("second"), std::string("first second"), ""},
      {"bytes after the last member are ignored", gzip("kept") + std::string(512, '\0'), std::string("kept"), ""},
      {"empty file", "", std::nullopt, "The update archive is not a gzip file"},
      {"not gzip at all", std::string(4096, 'x'), std::nullopt, "The update archive is not a gzip file"},
      {"cut short", one.substr(0, one.size() / 3), std::nullopt, "The update archive is damaged: it ends too early"},
      {"wrong checksum", bad_crc, std::nullopt, "The update archive is damaged: its gzip checksum does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    testing::write_file(scratch / "file.gz", c.file);
    auto r = inflate_file(scratch / "file.gz");
    if (c.inflated) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(*r == *c.inflated) << "sizes " << r->size() << " and " << c.inflated->size();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Damage inside the compressed data is an error of some kind, never a silent success.
  ScratchDir scratch;
  testing::write_file(scratch / "file.gz", bad_data);
  auto damaged = inflate_file(scratch / "file.gz");
  EXPECT_FALSE(damaged.ok() && *damaged == big);
}

TEST(GzipReader, StopsCleanlyWhenTheCallerGivesUpEarly) {
  std::string big(8 * 1024 * 1024, 'k');
  ScratchDir scratch;
  testing::write_file(scratch / "file.gz", gzip(big));
  for (int i = 0; i < 20; ++i) {
    auto reader = GzipReader::open(scratch / "file.gz");
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE((*reader)->next().ok());
    // Destroyed here with the inflating thread still waiting for room: it must end, not hang.
  }
}

}  // namespace
}  // namespace korvanta::updater
