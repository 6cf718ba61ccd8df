#pragma once
// The update service: asks the update endpoint whether a newer version exists (check) and installs it
// (download_and_install).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "updater/install/installation.h"
#include "updater/fetch/http_client.h"
#include "updater/install/installer.h"
#include "updater/check/manifest.h"
#include "updater/check/patch_offer.h"
#include "updater/update_log.h"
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
  // "phased_release": the silent checks offer the version only once this install's turn has come.
  std::optional<PhasedRelease> phased_release;
  std::string target = "darwin";
  std::string download_url;
  std::string signature;
  // The archive's length as the manifest announced it: it bounds the download and gives its progress a
  // total when the server names none.
  std::optional<std::uint64_t> size;
  // A patch from the running version, when the manifest offers one (patch_offer.h); the installation
  // tries it first and falls back to the full archive above.
  std::optional<PatchOffer> patch;
  nlohmann::json manifest;  // the whole response body as parsed
  // Request settings copied from UpdateSettings, reused by the download.
  HeaderList headers;
  std::optional<std::string> proxy;
  std::optional<long> timeout_ms;
  std::string install_location;  // the application bundle that an installation replaces
};

// The largest manifest a check reads; a longer answer makes the endpoint one that gave no usable
// manifest. Real manifests are a few kilobytes.
inline constexpr std::size_t kMaxManifestSize = 4 * 1024 * 1024;

// The endpoint's URL text with its template variables replaced: the current version (percent-encoded:
// control bytes, 0x7F, "+" and non-ASCII bytes), the operating system name, the architecture and the
// installer kind, each in its percent-encoded form "%7B%7B...%7D%7D" first, then as "{{...}}".
std::string expand_endpoint(const std::string& url_text, const UpdateSettings& settings);

// A manifest response's body as the check reads it: JSON text parsed without exceptions, a discarded
// value (is_discarded()) when it is not JSON.
nlohmann::json parse_manifest_body(std::string_view body);

// What the manifest an endpoint gave (read by interpret_manifest from `body`) means for the running
// version: no update (std::nullopt) when it announces nothing newer, or the update with this platform's
// download entry (the installer-kind key before the plain one; the flat members when there is no
// "platforms"). A manifest with no entry for this platform is an error even when it announces nothing
// newer. `body` is kept in the update; `install_location` is the bundle an installation would replace.
Result<std::optional<AvailableUpdate>> decide_update(const Manifest& manifest, nlohmann::json body,
                                                     const UpdateSettings& settings, std::string install_location);

// Both operations block the calling thread (the update flow's own) until they are done; nothing of
// them runs on a shared pool that a server which never answers could exhaust.
class UpdateService {
 public:
  // The running executable's captured path, or an error text when it is unusable.
  using ExecutableProvider = std::function<Result<std::string>()>;

  UpdateService(UpdateSettings settings, ExecutableProvider executable, PrivilegedStarter privileged,
                UpdateLog log = {});

  const UpdateSettings& settings() const;
  // Where the service's events go, and the flow's and the hand-over's (update_log.h).
  const UpdateLog& log() const;

  // Fetches the manifest from the endpoints in order and decides; std::nullopt means no update. Holds
  // no state between calls.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads, verifies and installs the update in place of the running bundle. The old bundle is kept
  // by the returned installation until it is discarded or rolled back.
  Result<Installation> download_and_install(const AvailableUpdate& update, ChunkCallback on_chunk,
                                            std::function<void()> on_finished, StepCallback on_step = {}) const;

  // Ahead of the person's answer: fetches and stages the update as far as the step before the swap
  // (stage_update with StageOptions::ahead), in `leftover` when an earlier run left one for this version, on
  // the administrator path in cache_folder(). `stopped` ends it at its next piece (kind Cancelled).
  Result<StagedUpdate> stage_ahead(const AvailableUpdate& update, ChunkCallback on_chunk, StepCallback on_step,
                                   std::function<bool()> stopped, std::optional<WorkingFolder> leftover = {}) const;

  // A staged update put in place (or handed to the privileged step).
  Result<Installation> install_staged(StagedUpdate staged, StepCallback on_step = {}) const;

  // The person's own cache folder of this program: $XDG_CACHE_HOME/<identifier>, else ~/.cache/<identifier>;
  // empty when neither is known.
  std::filesystem::path cache_folder() const;

 private:
  ArchiveSource source_for(const AvailableUpdate& update) const;
  InstallHooks hooks(StepCallback on_step) const;

  UpdateSettings settings_;
  ExecutableProvider executable_;
  PrivilegedStarter privileged_;
  UpdateLog log_;
};

}  // namespace korvanta::updater
