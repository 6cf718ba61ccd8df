/*
 * Builds the argument vectors that install a bundle or put the old one back through /bin/sh, and
 * can turn such a vector into one AppleScript statement. After an install the old bundle stays in
 * the side folder until the watched process ends and the folder is deleted; the roll-back takes it
 * from there, so it has to run before that.
 */
#include "updater/privileged_command.h"

#include <sstream>

namespace korvanta::updater {
namespace {

// Operands: location, staged, side folder, owner, group, mode (octal), watcher pid. POSIX sh and tools
// only, with the options that macOS and GNU share.
constexpr const char* kInstallScript = R"SH(loc=$1 staged=$2 side=$3 owner=$4 group=$5 mode=$6 watcher=$7
fail() {
  if [ ! -e "$loc" ] && [ ! -L "$loc" ]; then mv -f -- "$side/previous" "$loc" || exit 2; fi
  rm -rf -- "$side"
  exit 1
}
mkdir -m 700 -- "$side" || exit 1
mv -f -- "$staged" "$side/staged" || fail
chown -R -- "$owner:$group" "$side/staged" || fail
chmod -R go-w -- "$side/staged" || fail
chmod -- "$mode" "$side/staged" || fail
mv -f -- "$loc" "$side/previous" || fail
mv -f -- "$side/staged" "$loc" || fail
( while kill -0 "$watcher" 2>/dev/null; do sleep 1; done; rm -rf -- "$side" ) </dev/null >/dev/null 2>&1 &
exit 0
)SH";

// Operands: location, side folder.
constexpr const char* kRollBackScript = R"SH(loc=$1 side=$2
[ -d "$side/previous" ] || exit 1
mv -f -- "$loc" "$side/failed" || exit 1
if ! mv -f -- "$side/previous" "$loc"; then mv -f -- "$side/failed" "$loc"; exit 1; fi
exit 0
)SH";

// The mask drops the file type bits: 040755 gives "755".
std::string octal(mode_t mode) {
  std::ostringstream out;
  out << std::oct << (mode & 07777);
  return out.str();
}

}  // namespace

std::vector<std::string> privileged_install_command(const PrivilegedInstall& install) {
  // The word after the script becomes $0, so the location is $1 and the watcher $7. The script
  // sets this mode after removing group and other write; the mask with 0755 keeps a mode such as
  // 0775 from bringing it back.
  return {"/bin/sh",
          "-c",
          kInstallScript,
          "korvanta-install",
          install.install_location.string(),
          install.staged.string(),
          install.side_folder.string(),
          std::to_string(install.owner),
          std::to_string(install.group),
          octal(install.root_mode & 0755),
          std::to_string(install.watcher)};
}

std::vector<std::string> privileged_roll_back_command(const std::filesystem::path& install_location,
                                                      const std::filesystem::path& side_folder) {
  return {"/bin/sh", "-c", kRollBackScript, "korvanta-roll-back", install_location.string(), side_folder.string()};
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows and
    // a new one opens: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string macos_admin_statement(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& word : argv) {
    if (!command.empty()) command += ' ';
    command += shell_quote(word);
  }
  std::string out = "do shell script \"";
  for (char c : command) {
    // A second layer of quoting, for the AppleScript string around the shell command: the
    // backslashes that shell_quote wrote are doubled here and reach the shell single again.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\" with administrator privileges";
  return out;
}

}  // namespace korvanta::updater
