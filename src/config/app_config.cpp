/*
 * Assembles the configuration from a build's constants and fixed values. builtin() hands the
 * product's constants to from_constants(), which parses the page address and the version before it
 * fills in a record, so a failure returns the parser's error and no partial configuration. Fields
 * not set there keep the defaults of their declarations.
 */
#include "config/app_config.h"

#include "config/build_settings.h"

extern "C" {
extern const std::uint8_t korvanta_default_window_icon[];
extern const std::uint64_t korvanta_default_window_icon_size;
}

namespace korvanta {
namespace {

// Splits at semicolons and drops empty pieces: "a;;b;" gives "a" and "b", and an empty list gives
// none.
std::vector<std::string> split_endpoints(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Orbelune";
  w.width = 1280;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  return w;
}

}  // namespace

const BuildConstants& BuildConstants::product() {
  // Built on the first call, under the language's guard for local statics; the reference stays
  // valid until the program's static objects are destroyed.
  static const BuildConstants constants{
      build_settings::kVersion,
      build_settings::kIdentifier,
      build_settings::kPageUrl,
      split_endpoints(build_settings::kUpdateEndpoints),
      build_settings::kUpdatePubkey,
      build_settings::kExtraCaFile,
  };
  return constants;
}

Result<AppConfig> AppConfig::builtin() { return from_constants(BuildConstants::product()); }

Result<AppConfig> AppConfig::from_constants(const BuildConstants& constants) {
  auto page = Url::parse(constants.page_url);
  if (!page) return page.error();
  auto version = SemVer::parse(constants.version);
  if (!version) return version.error();

  AppConfig c;
  c.product_name = "Korvanta";
  c.version = constants.version;
  c.identifier = constants.identifier;
  c.windows = {main_window()};
  c.page_base_url = std::move(*page);
  c.plugin_settings["updater"] = {
      {"endpoints", constants.update_endpoints},
      {"pubkey", constants.update_pubkey},
  };
  c.extra_trusted_ca_file = constants.extra_trusted_ca_file;
  c.bundle_icons = {"icons/icon.icns", "icons/icon.png"};
  c.package = PackageInfo{"Korvanta", std::move(*version), "Brevmark", "Korvanta for macOS", "korvanta-macos"};
  // The image points at the linked-in bytes and owns nothing. At 4 bytes a pixel, 512 by 512
  // pixels take 1,048,576 bytes.
  c.default_window_icon = RgbaImage{korvanta_default_window_icon,
                                    static_cast<std::size_t>(korvanta_default_window_icon_size), 512, 512};
  return c;
}

}  // namespace korvanta
