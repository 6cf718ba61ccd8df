/*
 * Maps an identifier to one JSON file in its data folder and reads or replaces that file as a
 * whole, leaving the form of the text to the placement parser and printer.
 */
#include "app/window_state_file.h"

#include <fstream>

#include "app/data_folder.h"
#include "system/atomic_file.h"

namespace korvanta {
namespace {

// Far more than a placement needs; a larger file is not one of ours.
constexpr std::streamsize kMaxFileSize = 4096;

}  // namespace

std::filesystem::path window_state_file(const std::string& identifier) {
  return data_folder(identifier) / "window-state.json";
}

std::optional<WindowPlacement> read_window_state(const std::string& identifier) {
  std::ifstream in(window_state_file(identifier), std::ios::binary);
  if (!in) return std::nullopt;
  // Asks for one byte beyond the limit: a file of 4096 bytes passes, while a longer one shows
  // itself by a count of 4097.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), kMaxFileSize + 1);
  if (in.gcount() > kMaxFileSize) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_window_placement(text);
}

Result<void> write_window_state(const std::string& identifier, const WindowPlacement& placement) {
  return system::replace_file_atomically(window_state_file(identifier), window_placement_text(placement));
}

}  // namespace korvanta
