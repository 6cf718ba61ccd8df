#pragma once
// The update service's settings: built once at start-up from the "updater" entry of the configuration
// and the application's version, never changed afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/build_settings.h"
#include "config/semver.h"
#include "config/url.h"
#include "updater/fetch/archive_download.h"
#include "updater/fetch/http_client.h"

namespace korvanta::updater {

struct UpdateSettings {
  std::vector<Url> endpoints;  // tried in order
  std::string pubkey;          // base64 of the minisign public key file
  SemVer current_version;
  // This program's CFBundleIdentifier: an update's bundle must carry the same.
  std::string identifier = build_settings::kIdentifier;
  std::string arch = "x86_64";
  std::string os = "darwin";
  std::string installer_kind = "app";
  HeaderList headers;                // extra request headers; none are configured
  std::optional<std::string> proxy;  // none: the proxies come from `proxies`
  std::optional<long> timeout_ms;    // none: no overall time limit (the limits below still apply)
  // A PEM file of one more trusted CA (demo and test builds); empty in the product.
  std::string extra_ca_file;
  std::chrono::seconds connect_timeout{build_settings::kConnectTimeoutSeconds};
  std::chrono::seconds stall_timeout{build_settings::kStallTimeoutSeconds};
  // A lock file of this user's own that keeps two installations from replacing the bundle at once: in
  // the program's data folder (set at start-up, beside the failed-update record).
  std::filesystem::path install_lock_file;
  // The proxies the platform names for an address (the ones the web view uses); the program sets it
  // from the platform. Empty: libcurl reads the proxy environment variables itself.
  ProxyLookup proxies;
  // How a broken download is taken up again.
  ResumeOptions resume;
  // The most bytes an archive or a patch may have, whatever the manifest announces.
  std::uint64_t max_download_size = build_settings::kMaxUpdateBytes;

  // The HTTP client's options for a check or a download.
  HttpOptions http_options() const;

  // From the "updater" entry of plugin_settings: "endpoints" (array of absolute URL strings, all https)
  // and "pubkey" (string). A non-https endpoint fails with
  // "The configured updater endpoint must use a secure protocol like `https`.".
  static Result<UpdateSettings> from_config(const nlohmann::json& updater_entry, const SemVer& current);
};

}  // namespace korvanta::updater
