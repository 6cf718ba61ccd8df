#pragma once
// The built-in configuration: who the shell is, which window it opens, where the chart page lives, how
// it updates itself and what the page may invoke. Built once at start-up, read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/command_grants.h"
#include "config/semver.h"
#include "config/url.h"
#include "config/window_settings.h"

namespace korvanta {

struct SecuritySettings {
  std::optional<std::string> content_security_policy;      // none: the shell adds no policy
  std::optional<std::string> dev_content_security_policy;  // none, also for development
  bool freeze_prototype = false;
  bool local_file_access = false;
  std::vector<std::string> local_file_scope;
  std::vector<std::string> capability_list;
  bool isolated_command_channel = false;  // commands go straight from the page to the shell
  std::map<std::string, std::string> extra_response_headers;
};

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Raw pixels: 4 bytes a pixel (red, green, blue, alpha), rows top to bottom.
struct RgbaImage {
  const std::uint8_t* pixels = nullptr;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The values that belong to a particular build (the maker's hosts and key, the version). The product's
// come from the build settings; tests pass others.
struct BuildConstants {
  std::string version;
  std::string identifier;
  std::string page_url;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  // A PEM file of one more trusted CA for the page and the updater; empty for the product, set by demo
  // and test builds whose servers use a certificate made for them.
  std::string extra_trusted_ca_file;

  static const BuildConstants& product();
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::optional<Url> page_base_url;
  SecuritySettings security;
  bool inject_global_api = false;
  bool use_private_platform_api = false;
  std::map<std::string, nlohmann::json> plugin_settings;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  RgbaImage default_window_icon;
  std::map<std::string, std::vector<std::uint8_t>> page_assets;
  CommandGrants command_grants;
  std::string extra_trusted_ca_file;  // see BuildConstants
  // Absent by design: no tray icon, no separate executable name, no development server address.

  // The product's record, from the build settings.
  static Result<AppConfig> builtin();
  // The same record for other build constants; fails when the page address or the version do not parse.
  static Result<AppConfig> from_constants(const BuildConstants& constants);
};

}  // namespace korvanta
