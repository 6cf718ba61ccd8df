#pragma once
// The update service: asks the update endpoint whether a newer version exists (check) and installs it
// (download_and_install).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "updater/http_client.h"
#include "updater/update_settings.h"

namespace korvanta::updater {

using UpdateError = korvanta::Error;  // .message is the display text

// What a check found: a version strictly newer than the running one, with the download entry for this
// platform.
struct AvailableUpdate {
  std::string version;          // announced version, in Semantic Versioning form
  std::string current_version;  // running version, same form
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "pub_date" as given (checked to be RFC 3339)
  std::string target = "darwin";
  std::string download_url;
  std::string signature;
  nlohmann::json manifest;  // the whole response body as parsed
  // Request settings copied from UpdateSettings, reused by the download.
  HeaderList headers;
  std::optional<std::string> proxy;
  std::optional<long> timeout_ms;
  std::string install_location;  // the application bundle that an installation replaces
};

// The endpoint's URL text with its template variables replaced: the current version (percent-encoded:
// control bytes, 0x7F, "+" and non-ASCII bytes), the operating system name, the architecture and the
// installer kind, each in its percent-encoded form "%7B%7B...%7D%7D" first, then as "{{...}}".
std::string expand_endpoint(const std::string& url_text, const UpdateSettings& settings);

class UpdateService {
 public:
  // Blocking; runs the administrator statement on the main thread and waits for its outcome.
  using AdminRunner = std::function<Result<void>(const std::string& statement)>;
  // The running executable's captured path, or an error text when it is unusable.
  using ExecutableProvider = std::function<Result<std::string>()>;

  UpdateService(UpdateSettings settings, ExecutableProvider executable, AdminRunner admin);

  const UpdateSettings& settings() const;

  // Fetches the manifest from the endpoints in order and decides. Runs on the shared runtime
  // (Executor::shared()); std::nullopt means no update. Holds no state between calls.
  std::future<Result<std::optional<AvailableUpdate>>> check() const;

  // Downloads, verifies and installs the update in place of the running bundle.
  std::future<Result<void>> download_and_install(
      const AvailableUpdate& update,
      std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk,
      std::function<void()> on_finished) const;

 protected:
  UpdateSettings settings_;
  ExecutableProvider executable_;
  AdminRunner admin_;
};

}  // namespace korvanta::updater
