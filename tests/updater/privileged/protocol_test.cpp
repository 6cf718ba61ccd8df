// The lines between the program and its privileged step, byte for byte: a step installed as root by one
// version and the program of another must still understand each other, so the wire format is pinned here.

#include <gtest/gtest.h>

#include <string>

#include "updater/privileged/protocol.h"

namespace korvanta::updater {
namespace {

using Kind = StepReport::Kind;

// The formatter's output and the parser are each held against the same literal, never against each
// other, so a change made alike on both sides still fails here.
TEST(PrivilegedProtocol, TheStepsLinesAreWrittenAsEverAndReadBack) {
  const struct {
    const char* name;
    std::string line;
    // A report must stay one line, so each line break inside an error text is expected as one
    // space: "first\nsecond\r" goes out as "first second " before the closing newline. Not every
    // kind survives the trip: NotFound has no word and goes out as "other", and a failed roll-back
    // sends its text without any kind.
    std::string wire;
    Kind kind;
  } cases[] = {
      {"a step", format_step_reached(InstallStep::Verified), "step verified\n", Kind::Reached},
      {"the roll-back's step", format_step_reached(InstallStep::RollingBack), "step rolling-back\n", Kind::Reached},
      {"installed", format_installed(), "installed\n", Kind::Installed},
      {"discarded", format_discarded(), "discarded\n", Kind::Discarded},
      {"rolled back", format_rolled_back(), "rolled-back\n", Kind::RolledBack},
      {"a refusal", format_refused(make_error("No space left on device (os error 28)", ErrorKind::NoSpace)),
       "refused no-space No space left on device (os error 28)\n", Kind::Refused},
      {"a refusal of a kind without a word", format_refused(make_error("gone", ErrorKind::NotFound)),
       "refused other gone\n", Kind::Refused},
      {"a refusal over two lines", format_refused(make_error("first\nsecond\r", ErrorKind::Verification)),
       "refused verification first second \n", Kind::Refused},
      {"a failed roll-back", format_roll_back_failed(make_error("stuck\nhere", ErrorKind::Busy)),
       "roll-back-failed stuck here\n", Kind::RollBackFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.wire);
    // The parser takes a line without its newline, so the last byte is cut off: the 14 bytes of
    // "step verified\n" are read as 13. Each wire text in the table must therefore end in a
    // newline.
    const StepReport report = parse_step_report(std::string_view(c.wire).substr(0, c.wire.size() - 1));
    EXPECT_EQ(report.kind, c.kind);
  }
}

TEST(PrivilegedProtocol, AReportCarriesItsStepOrItsErrorAndKind) {
  EXPECT_EQ(parse_step_report("step moved-aside").step, InstallStep::MovedAside);

  // The first word after "refused" is taken off as the kind when more text follows, even if the
  // word is unknown; the kind is then Other and the rest is still the message.
  const struct {
    const char* line;
    std::string message;
    ErrorKind kind;
  } refusals[] = {
      {"refused verification The signature does not hold", "The signature does not hold", ErrorKind::Verification},
      {"refused permission not root", "not root", ErrorKind::Permission},
      {"refused busy Another installation", "Another installation", ErrorKind::Busy},
      {"refused no-space full", "full", ErrorKind::NoSpace},
      {"refused other the step takes no further arguments", "the step takes no further arguments", ErrorKind::Other},
      {"refused a-word-unknown-here its text", "its text", ErrorKind::Other},
      {"refused alone", "alone", ErrorKind::Other},  // no kind word: all of it is the text
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.line);
    const StepReport report = parse_step_report(r.line);
    ASSERT_EQ(report.kind, Kind::Refused);
    EXPECT_EQ(report.error.message, r.message);
    EXPECT_EQ(report.error.kind, r.kind);
  }
  // This report has no kind word, so the text is kept from its first word on; read like a refusal,
  // it would lose "The".
  EXPECT_EQ(parse_step_report("roll-back-failed The old bundle could not be put back").error.message,
            "The old bundle could not be put back");

  // The prompt's own words, and a step this program does not know, are nobody's report.
  for (const char* other : {"", "Error executing command as another user", "step", "step teleported", "installed ",
                            "refusedverification x"})
    EXPECT_EQ(parse_step_report(other).kind, Kind::Other) << other;
}

TEST(PrivilegedProtocol, TheVerdictIsOneOfTwoWholeLines) {
  EXPECT_EQ(format_verdict(PrivilegedVerdict::Works), "works\n");
  EXPECT_EQ(format_verdict(PrivilegedVerdict::RollBack), "roll-back\n");
  EXPECT_EQ(parse_verdict("works"), PrivilegedVerdict::Works);
  EXPECT_EQ(parse_verdict("roll-back"), PrivilegedVerdict::RollBack);
  // A verdict must match in full: a shortened word or one trailing byte gives nullopt, so a
  // damaged line is taken neither as approval nor as an order to roll back.
  for (const char* other : {"", "work", "works ", "rollback", "roll-back\r"})
    EXPECT_EQ(parse_verdict(other), std::nullopt) << other;
}

}  // namespace
}  // namespace korvanta::updater
