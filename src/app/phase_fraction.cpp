#include "app/phase_fraction.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <random>

#include "app/data_folder.h"
#include "system/atomic_file.h"

namespace korvanta {
namespace {

// Far more than a number needs; a larger file is not one of ours.
constexpr std::streamsize kMaxFileSize = 64;

// 53 random bits over 2^53: every value is in [0, 1), which a distribution over doubles does not promise.
double draw_fraction() {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) | device();
  return static_cast<double>(bits >> 11) * 0x1p-53;
}

}  // namespace

std::filesystem::path phase_fraction_file(const std::string& identifier) {
  return data_folder(identifier) / "phased-release-fraction";
}

std::optional<double> parse_phase_fraction(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!(value >= 0.0 && value < 1.0)) return std::nullopt;  // NaN fails too
  return value;
}

std::string phase_fraction_text(double fraction) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, fraction);  // shortest exact form
  return std::string(buffer, ec == std::errc() ? end : buffer) + "\n";
}

double install_phase_fraction(const std::string& identifier) {
  const auto file = phase_fraction_file(identifier);
  if (std::ifstream in{file, std::ios::binary}) {
    std::string text(kMaxFileSize + 1, '\0');
    in.read(text.data(), kMaxFileSize + 1);
    if (in.gcount() <= kMaxFileSize) {
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (auto kept = parse_phase_fraction(text)) return *kept;
    }
  }
  const double drawn = draw_fraction();
  (void)system::replace_file_atomically(file, phase_fraction_text(drawn));
  return drawn;
}

}  // namespace korvanta
