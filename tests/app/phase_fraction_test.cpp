// This install's fraction for phased releases, kept in the program's data folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/phase_fraction.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string kApp = "com.example.app";

class PhaseFractionTest : public ::testing::Test {
 protected:
  // Puts the data folder inside this test's own scratch folder, so a fraction kept by an earlier
  // test is not found.
  void SetUp() override { setenv("XDG_DATA_HOME", root_.c_str(), 1); }

  static std::string file_text() { return korvanta::testing::read_file(korvanta::phase_fraction_file(kApp)); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read. It creates no folders: the program's folder must exist already.
  static void write(const std::string& text) { std::ofstream(korvanta::phase_fraction_file(kApp)) << text; }

  korvanta::testing::ScratchDir scratch_{"korvanta-phase"};
  const fs::path root_ = scratch_.path();
};

TEST_F(PhaseFractionTest, IsDrawnOnceAndKeptBesideTheFailedUpdateRecord) {
  EXPECT_EQ(korvanta::phase_fraction_file(kApp), root_ / kApp / "phased-release-fraction");
  const double drawn = korvanta::install_phase_fraction(kApp);
  EXPECT_GE(drawn, 0.0);
  EXPECT_LT(drawn, 1.0);
  EXPECT_EQ(korvanta::parse_phase_fraction(file_text()), drawn) << "kept exactly";
  EXPECT_EQ(korvanta::install_phase_fraction(kApp), drawn);

  write("0.25\n");
  EXPECT_EQ(korvanta::install_phase_fraction(kApp), 0.25) << "what is kept is used, not drawn again";
}

// Anything but one number in [0, 1) is not a fraction of ours: a new one is drawn and kept in its place.
TEST_F(PhaseFractionTest, AFileThatHoldsNoFractionIsReplacedByANewOne) {
  // A single line end is accepted, as 0.25 above shows, but two are not. The long row is a number
  // in range and is refused all the same, as is 0.5 in hexadecimal. The last row needs its
  // explicit length of 4 to keep the zero byte.
  const std::string damaged[] = {"", "\n", "abc", "1", "1.0", "-0.5", "nan", "inf", "0.5x", " 0.5", "0.5\n\n",
                                 "0x0.8p0", "0." + std::string(100, '1'), std::string("0.5\0", 4)};
  for (const auto& text : damaged) {
    SCOPED_TRACE(::testing::PrintToString(text));
    fs::create_directories(root_ / kApp);
    write(text);
    const double drawn = korvanta::install_phase_fraction(kApp);
    EXPECT_GE(drawn, 0.0);
    EXPECT_LT(drawn, 1.0);
    EXPECT_EQ(korvanta::parse_phase_fraction(file_text()), drawn);
  }
}

TEST(PhaseFractionText, ReadsBackEveryValueExactly) {
  // The last value is the largest double below 1: text with too few digits would round it to 1,
  // which is refused when read.
  for (double value : {0.0, 0x1p-53, 0.1, 0.5, 1.0 - 0x1p-53})
    EXPECT_EQ(korvanta::parse_phase_fraction(korvanta::phase_fraction_text(value)), value);
}

}  // namespace
