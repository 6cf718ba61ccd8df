#pragma once
// This install's place in every phased release (updater/check/phased_release.h): a fraction in [0, 1) drawn at
// random once and kept in the program's data folder, beside the failed-update record, so that the same
// install is early or late in every phase, and each version reaches a growing share of installs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

// "$XDG_DATA_HOME/<identifier>/phased-release-fraction" ($XDG_DATA_HOME defaulting to ~/.local/share).
std::filesystem::path phase_fraction_file(const std::string& identifier);

// The kept fraction; when there is none, or the file holds anything but one number in [0, 1) (a line
// feed may follow it), a new one is drawn and written (atomically, synced). Should writing fail, the drawn
// fraction still serves this check and the next one draws again.
double install_phase_fraction(const std::string& identifier);

// The file's text, read strictly, and written.
std::optional<double> parse_phase_fraction(std::string_view text);
std::string phase_fraction_text(double fraction);

}  // namespace korvanta
