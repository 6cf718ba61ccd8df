#pragma once
// The administrator statement accepted by the GTK backend: exactly
//   do shell script "<AppleScript string literal>" with administrator privileges
// Everything else is refused. Kept free of GTK so it can be tested on its own.

#include <optional>
#include <string>

namespace korvanta::shell::gtk {

// The shell command inside the statement, with the string literal's escapes undone, or std::nullopt when
// the statement does not have exactly that form.
std::optional<std::string> parse_admin_statement(const std::string& statement);

}  // namespace korvanta::shell::gtk
