#include "updater/privileged/protocol.h"

#include <charconv>
#include <vector>

#include "system/file_io.h"

namespace korvanta::updater {
namespace {

constexpr std::string_view kSignaturePrefix = "signature ";
constexpr std::string_view kArchivePrefix = "archive ";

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
  const auto [end, ec] = std::from_chars(archive.data(), archive.data() + archive.size(), size);
  if (archive.empty() || ec != std::errc() || end != archive.data() + archive.size() || archive.front() == '+')
    return refused("the archive's size is not a decimal number");
  if (size == 0 || size > kMaxArchiveSize) return refused("the archive's size is out of bounds");
  return PrivilegedRequest{std::string(signature), size};
}

}  // namespace

std::string format_privileged_request(const PrivilegedRequest& request) {
  return std::string(kPrivilegedProtocol) + "\n" + std::string(kSignaturePrefix) + request.signature + "\n" +
         std::string(kArchivePrefix) + std::to_string(request.archive_size) + "\n";
}

Result<PrivilegedRequest> read_privileged_request(int fd, std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t kLineLimit = kMaxSignatureText + 64;
  std::vector<std::string> lines;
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
  if (!text.empty()) return refused("more than the request");
  return from_lines(lines[0], lines[1], lines[2]);
}

}  // namespace korvanta::updater
