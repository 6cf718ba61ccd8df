#pragma once
// The administrator path of an installation: a shell command that swaps the bundle without ever losing
// the old one, wrapped into the statement `do shell script "..." with administrator privileges` that the
// platform's administrator runner executes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::updater {

// One literal shell word: the text in single quotes, every ' written as '\''.
std::string shell_quote(std::string_view text);

// Moves the bundle at `install_location` to `backup` (which must not exist), moves `new_bundle` to
// `install_location`, and only then removes `backup`. If moving the new bundle in fails, the old one is
// moved back and the command fails.
std::string admin_replace_command(const std::filesystem::path& install_location,
                                  const std::filesystem::path& new_bundle, const std::filesystem::path& backup);

// `do shell script "<command>" with administrator privileges`, the command written as a string literal
// with its backslashes and double quotes escaped.
std::string admin_statement(std::string_view shell_command);

// The inverse of admin_statement, for runners that execute the command themselves: the shell command of
// a statement of exactly that form, or nothing when the statement has another form.
std::optional<std::string> shell_command_of_admin_statement(std::string_view statement);

}  // namespace korvanta::updater
