#include "shell/gtk/admin_statement.h"

#include <string_view>

namespace korvanta::shell::gtk {

std::optional<std::string> parse_admin_statement(const std::string& statement) {
  constexpr std::string_view prefix = "do shell script \"";
  constexpr std::string_view suffix = "\" with administrator privileges";
  std::string_view s = statement;
  if (s.size() < prefix.size() + suffix.size() || s.substr(0, prefix.size()) != prefix) return std::nullopt;
  s.remove_prefix(prefix.size());

  // Read the literal up to its closing quote; the rest must be exactly the suffix (minus its quote).
  std::string command;
  std::size_t i = 0;
  for (;; ++i) {
    if (i >= s.size()) return std::nullopt;  // unterminated literal
    char c = s[i];
    if (c == '"') break;
    if (c != '\\') {
      command.push_back(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': command.push_back('\\'); break;
      case '"': command.push_back('"'); break;
      case 'n': command.push_back('\n'); break;
      case 'r': command.push_back('\r'); break;
      case 't': command.push_back('\t'); break;
      default: return std::nullopt;  // not an AppleScript escape: refuse rather than guess
    }
  }
  if (s.substr(i) != suffix) return std::nullopt;
  if (command.find('\0') != std::string::npos) return std::nullopt;
  return command;
}

}  // namespace korvanta::shell::gtk
