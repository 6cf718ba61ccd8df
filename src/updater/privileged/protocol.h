#pragma once
// What the unprivileged program and its privileged step (step.h) say to each other, over the
// step's standard input and output. Every byte the step reads is untrusted: it comes from a process of the
// user, who may be anybody at all.
//
// To the step, on its standard input:
//   "korvanta-install 1"             the protocol and its version
//   "signature <base64>"             the minisign signature file, base64-encoded as the manifest has it
//   "archive <size>"                 the archive's length in bytes, decimal
//   <the archive's bytes>
// and later, once the new version has been judged, one line:
//   "works"                          it started: the old bundle is discarded
//   "roll-back"                      it did not: the old bundle is put back
// The end of the input without a verdict (the program died), or no whole verdict line within the step's
// limit, leaves the new version in place and the hand-over record for the next start. The request, and
// each piece of the archive, have a limit too (step.h).
//
// From the step, one line each on its standard output:
//   "step <verified|unpacked|checked|durable|moved-aside|swapped|finished>", "installed", "refused <English text>",
//   "discarded", "step rolling-back", "rolled-back", "roll-back-failed <English text>".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/build_settings.h"
#include "updater/install/install_step.h"

namespace korvanta::updater {

inline constexpr std::string_view kPrivilegedProtocol = "korvanta-install 1";
// A signature file is a few hundred bytes; its base64 stays far below this.
inline constexpr std::size_t kMaxSignatureText = 8192;
// The largest archive the step copies, the same as the largest the program downloads (a build setting): a
// bundle of this program is a small fraction of it.
inline const std::uint64_t kMaxArchiveSize = build_settings::kMaxUpdateBytes;

struct PrivilegedRequest {
  std::string signature;
  std::uint64_t archive_size = 0;
};

// The request's lines, each ended by "\n", as the program writes them before the archive.
std::string format_privileged_request(const PrivilegedRequest& request);

// Reads the request's three lines from `fd`, and nothing after them, all before `deadline`.
Result<PrivilegedRequest> read_privileged_request(int fd, std::chrono::steady_clock::time_point deadline);

// The same from text: the three lines, each ended by "\n", and nothing else.
Result<PrivilegedRequest> parse_privileged_request(std::string_view text);

// The program's verdict on the new version, once it has judged it.
enum class PrivilegedVerdict { Works, RollBack };

// "works\n" or "roll-back\n".
std::string format_verdict(PrivilegedVerdict verdict);
// The verdict a line (without its "\n") says; none for anything else.
std::optional<PrivilegedVerdict> parse_verdict(std::string_view line);

// What the step tells, one line each. An error's kind travels as one of a few words (the kinds the program
// decides on); any other kind as "other", read back as Other. Its text is put on one line.
std::string format_step_reached(InstallStep step);     // "step <name>\n"
std::string format_installed();                         // "installed\n"
std::string format_refused(const Error& error);         // "refused <kind> <text>\n"
std::string format_discarded();                         // "discarded\n"
std::string format_rolled_back();                       // "rolled-back\n"
std::string format_roll_back_failed(const Error& error);  // "roll-back-failed <text>\n"

// One line from the step (without its "\n"), read. Anything that is none of the above (the prompt's own
// words, a step of a name this program does not know) is Other.
struct StepReport {
  enum class Kind { Reached, Installed, Refused, Discarded, RolledBack, RollBackFailed, Other };
  Kind kind = Kind::Other;
  InstallStep step = InstallStep::Downloaded;  // Reached
  Error error;                                 // Refused, RollBackFailed
};
StepReport parse_step_report(std::string_view line);

}  // namespace korvanta::updater
