/*
 * Turns the messages between the program and its privileged step into text and back. The request
 * has two readers, one from a descriptor and one from a string; both only split it into three
 * lines and leave the checks of the contents to from_lines. Verdicts and step reports are written
 * with a closing line break and parsed without it. Writers and parsers share the same word
 * constants, so the two directions cannot drift apart.
 */
#include "updater/privileged/protocol.h"

#include <charconv>
#include <utility>
#include <vector>

#include "system/file_io.h"

namespace korvanta::updater {
namespace {

constexpr std::string_view kSignaturePrefix = "signature ";
constexpr std::string_view kArchivePrefix = "archive ";
constexpr std::string_view kWorks = "works";
constexpr std::string_view kRollBack = "roll-back";
constexpr std::string_view kReachedPrefix = "step ";
constexpr std::string_view kInstalled = "installed";
constexpr std::string_view kRefusedPrefix = "refused ";
constexpr std::string_view kDiscarded = "discarded";
constexpr std::string_view kRolledBack = "rolled-back";
constexpr std::string_view kRollBackFailedPrefix = "roll-back-failed ";

// Read in both directions, by kind_word and kind_named. A word must hold no space, because
// parse_step_report ends the kind at the first space of a refusal.
constexpr std::pair<ErrorKind, std::string_view> kKindWords[] = {
    {ErrorKind::Verification, "verification"},
    {ErrorKind::Permission, "permission"},
    {ErrorKind::Busy, "busy"},
    {ErrorKind::NoSpace, "no-space"},
};

std::string_view kind_word(ErrorKind kind) {
  for (const auto& [k, word] : kKindWords)
    if (k == kind) return word;
  return "other";
}

ErrorKind kind_named(std::string_view word) {
  for (const auto& [k, w] : kKindWords)
    if (w == word) return k;
  // The word "other" is not in the table, so it lands here just as an unknown word does.
  return ErrorKind::Other;
}

// An error text with a line break in it would reach the reader as two lines, the second taken for
// a report of its own. Each break character becomes one space, so "\r\n" leaves two.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string line(std::string_view text) { return std::string(text) + "\n"; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Error refused(std::string why) { return make_error("The update request is malformed: " + why, ErrorKind::Verification); }

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

Result<PrivilegedRequest> from_lines(std::string_view protocol, std::string_view signature, std::string_view archive) {
  if (protocol != kPrivilegedProtocol) return refused("it does not start with \"" + std::string(kPrivilegedProtocol) + "\"");
  if (signature.substr(0, kSignaturePrefix.size()) != kSignaturePrefix) return refused("no signature line");
  signature.remove_prefix(kSignaturePrefix.size());
  if (signature.empty() || signature.size() > kMaxSignatureText) return refused("the signature's length");
  for (char c : signature)
    if (!is_base64_character(c)) return refused("the signature is not base64");
  if (archive.substr(0, kArchivePrefix.size()) != kArchivePrefix) return refused("no archive line");
  archive.remove_prefix(kArchivePrefix.size());
  std::uint64_t size = 0;
  // from_chars stops without an error at the first character that is no digit: "12x" gives 12 with
  // end at the x, and only the comparison with the text's end refuses it. A number too large for
  // 64 bits is told by ec.
  const auto [end, ec] = std::from_chars(archive.data(), archive.data() + archive.size(), size);
  if (archive.empty() || ec != std::errc() || end != archive.data() + archive.size() || archive.front() == '+')
    return refused("the archive's size is not a decimal number");
  if (size == 0 || size > kMaxArchiveSize) return refused("the archive's size is out of bounds");
  // The signature is copied because the view points into the caller's lines.
  return PrivilegedRequest{std::string(signature), size};
}

}  // namespace

std::string format_privileged_request(const PrivilegedRequest& request) {
  return std::string(kPrivilegedProtocol) + "\n" + std::string(kSignaturePrefix) + request.signature + "\n" +
         std::string(kArchivePrefix) + std::to_string(request.archive_size) + "\n";
}

Result<PrivilegedRequest> read_privileged_request(int fd, std::chrono::steady_clock::time_point deadline) {
  // The spare 64 leave room for the prefix before the longest signature.
  constexpr std::size_t kLineLimit = kMaxSignatureText + 64;
  std::vector<std::string> lines;
  // Exactly three lines are taken, since the archive's bytes follow on the same descriptor. The
  // deadline is shared, so a slow first line leaves less time for the others.
  for (int i = 0; i < 3; ++i) {
    auto line = system::read_line(fd, kLineLimit, deadline);
    if (!line && line.error().kind == ErrorKind::TimedOut)
      return make_error("The update request did not arrive in time");
    if (!line) return refused(line.error().message);
    lines.push_back(std::move(*line));
  }
  return from_lines(lines[0], lines[1], lines[2]);
}

Result<PrivilegedRequest> parse_privileged_request(std::string_view text) {
  std::string_view lines[3];
  for (auto& line : lines) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return refused("a line is not ended");
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  // Here nothing may follow, unlike on the descriptor, where the archive comes next.
  if (!text.empty()) return refused("more than the request");
  return from_lines(lines[0], lines[1], lines[2]);
}

std::string format_verdict(PrivilegedVerdict verdict) {
  return line(verdict == PrivilegedVerdict::Works ? kWorks : kRollBack);
}

// Only a whole-line match counts, so "works " with a trailing space is none; the step then leaves
// the new version unjudged.
std::optional<PrivilegedVerdict> parse_verdict(std::string_view text) {
  if (text == kWorks) return PrivilegedVerdict::Works;
  if (text == kRollBack) return PrivilegedVerdict::RollBack;
  return std::nullopt;
}

std::string format_step_reached(InstallStep step) {
  return line(std::string(kReachedPrefix) + std::string(step_name(step)));
}

std::string format_installed() { return line(kInstalled); }

std::string format_refused(const Error& error) {
  return line(std::string(kRefusedPrefix) + std::string(kind_word(error.kind)) + " " + one_line(error.message));
}

std::string format_discarded() { return line(kDiscarded); }

std::string format_rolled_back() { return line(kRolledBack); }

std::string format_roll_back_failed(const Error& error) {
  return line(std::string(kRollBackFailedPrefix) + one_line(error.message));
}

StepReport parse_step_report(std::string_view text) {
  using Kind = StepReport::Kind;
  StepReport report;
  if (text == kInstalled) {
    report.kind = Kind::Installed;
  } else if (text == kDiscarded) {
    report.kind = Kind::Discarded;
  } else if (text == kRolledBack) {
    report.kind = Kind::RolledBack;
  } else if (starts_with(text, kReachedPrefix)) {
    // A step name that step_named does not know leaves the report at its default, Other.
    if (const auto step = step_named(text.substr(kReachedPrefix.size()))) {
      report.kind = Kind::Reached;
      report.step = *step;
    }
  } else if (starts_with(text, kRefusedPrefix)) {
    // "<kind> <text>"; a refusal without a kind word is all text, of kind Other.
    const std::string_view rest = text.substr(kRefusedPrefix.size());
    // "busy try later" splits into the kind Busy and the text "try later".
    const auto space = rest.find(' ');
    report.kind = Kind::Refused;
    report.error = space == std::string_view::npos
                       ? make_error(std::string(rest))
                       : make_error(std::string(rest.substr(space + 1)), kind_named(rest.substr(0, space)));
  } else if (starts_with(text, kRollBackFailedPrefix)) {
    report.kind = Kind::RollBackFailed;
    report.error = make_error(std::string(text.substr(kRollBackFailedPrefix.size())));
  }
  return report;
}

}  // namespace korvanta::updater
