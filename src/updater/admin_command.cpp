#include "updater/admin_command.h"

namespace korvanta::updater {
namespace {

constexpr std::string_view kStatementStart = "do shell script \"";
constexpr std::string_view kStatementEnd = "\" with administrator privileges";

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string admin_replace_command(const std::filesystem::path& install_location,
                                  const std::filesystem::path& new_bundle, const std::filesystem::path& backup) {
  const std::string location = shell_quote(install_location.string());
  const std::string fresh = shell_quote(new_bundle.string());
  const std::string old = shell_quote(backup.string());
  // The old bundle is removed only once the new one is in place; a failed move puts the old one back
  // and fails the whole command. A failure to remove the old copy does not undo a finished install.
  return "mv -f -- " + location + " " + old + " && { mv -f -- " + fresh + " " + location + " || { mv -f -- " +
         old + " " + location + "; exit 1; }; } && { rm -rf -- " + old + " || true; }";
}

std::string admin_statement(std::string_view shell_command) {
  std::string out(kStatementStart);
  for (char c : shell_command) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += kStatementEnd;
  return out;
}

std::optional<std::string> shell_command_of_admin_statement(std::string_view statement) {
  if (statement.size() < kStatementStart.size() + kStatementEnd.size() ||
      statement.substr(0, kStatementStart.size()) != kStatementStart ||
      statement.substr(statement.size() - kStatementEnd.size()) != kStatementEnd) {
    return std::nullopt;
  }
  std::string_view literal =
      statement.substr(kStatementStart.size(), statement.size() - kStatementStart.size() - kStatementEnd.size());
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    if (c == '"') return std::nullopt;  // an unescaped quote would have ended the literal
    if (c == '\\') {
      if (i + 1 >= literal.size()) return std::nullopt;
      char next = literal[++i];
      if (next != '\\' && next != '"') return std::nullopt;
      out += next;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvanta::updater
