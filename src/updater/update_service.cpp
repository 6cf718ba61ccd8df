/*
 * Runs one update from question to installation. A check expands and fetches the endpoints in
 * turn, interprets the first usable manifest and compares its version with the running one; the
 * resulting AvailableUpdate carries what a later download needs. That value is then turned into an
 * ArchiveSource and InstallHooks, which feed either the one-step installation or the pair of
 * staging ahead and installing the staged result. The service's methods are const and work from
 * the settings, callbacks and log given at construction, so the caller carries results from one
 * step to the next.
 */
#include "updater/update_service.h"

#include <cstdlib>
#include <utility>

#include "updater/install/install_location.h"

namespace korvanta::updater {
namespace {

// A raw "+" in a query string is commonly decoded as a space, so build metadata has to be escaped:
// "1.2.0+5" becomes "1.2.0%2B5", where 0x2B gives hex[2] and hex[11]. Characters such as "%" and
// "/" pass through unchanged.
std::string percent_encode_version(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and index
  // outside the hex table.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a value that contains the pattern itself cannot
  // loop forever. `from` must not be empty, since an empty pattern matches at every position.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

struct Chosen {
  std::string url;
  std::string signature;
  std::optional<std::string> key;  // the "platforms" key; none in the flat form
  std::optional<std::uint64_t> size;
};

// The first candidate key that yields both a URL and a signature.
Result<Chosen> choose_entry(const Manifest& manifest, const UpdateSettings& settings) {
  // With the default settings the keys are "darwin-x86_64-app" and then "darwin-x86_64", so an
  // entry made for the installer kind wins over the general one.
  const std::vector<std::string> keys = {settings.os + "-" + settings.arch + "-" + settings.installer_kind,
                                         settings.os + "-" + settings.arch};
  for (const auto& key : keys) {
    if (!manifest.platforms) {
      // The flat form does not depend on the key. When either member is missing, both rounds fall
      // through to the error below.
      if (manifest.url && manifest.signature)
        return Chosen{manifest.url->str(), *manifest.signature, std::nullopt, manifest.size};
      continue;
    }
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end())
      return Chosen{it->second.url.str(), it->second.signature, key, it->second.size};
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + keys[i] + "\"";
  }
  list += "]";
  return make_error("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

Result<std::optional<AvailableUpdate>> run_check(const UpdateSettings& settings,
                                                 const UpdateService::ExecutableProvider& executable,
                                                 const UpdateLog& log) {
  using Outcome = Result<std::optional<AvailableUpdate>>;

  // Prepare: the endpoints, and the bundle an installation would replace.
  if (settings.endpoints.empty()) return make_error("Updater does not have any endpoints set.");
  if (!executable) return make_error("Failed to determine updater package extract path.");
  auto exe = executable();
  if (!exe) return exe.error();
  // Resolved before any request is sent, so an executable without a usable install location fails
  // the check without network traffic.
  auto install_location = install_location_for(*exe);
  if (!install_location) return install_location.error();

  HeaderList headers = settings.headers;
  // Added to a local copy and only when the settings bring no Accept of their own. The update
  // later copies settings.headers, so this default does not travel on to the archive download.
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");

  // The endpoints, in order, until one gives a manifest.
  std::optional<Error> last_error;
  // Declared outside the loop because they carry the outcome past it: at the end either a manifest
  // with its JSON is set, or the latest recorded failure, or neither.
  std::optional<Manifest> manifest;
  nlohmann::json manifest_json;
  for (const auto& endpoint : settings.endpoints) {
    auto url = Url::parse(expand_endpoint(endpoint.str(), settings));
    // An endpoint that is no valid URL after expansion ends the whole check; the remaining
    // endpoints are not tried.
    if (!url) return url.error();

    HttpClient client(settings.http_options());
    long status = 0;  // for the body's pieces, which follow the head
    bool too_large = false;
    std::string body;
    auto response = client.get(
        url->str(), headers, [&](const HttpResponse& head) { status = head.status; },
        [&](std::string_view piece) -> Result<void> {
          // Only a 2xx body matters; anything else, or a body past the limit, ends the transfer here.
          if (status < 200 || status > 299) return make_error("not a manifest");
          // Tested before appending, so the buffer never grows past the limit: a body of exactly 4
          // MiB is accepted, one byte more is refused.
          if (body.size() + piece.size() > kMaxManifestSize) {
            too_large = true;
            return make_error("too large");
          }
          body.append(piece);
          return success();
        });
    if (const auto seen = response.status()) log.manifest_fetched(url->str(), *seen, body.size());
    // Must come before the status checks. The aborted transfer leaves a 2xx status with a failed
    // response, which would otherwise end the check below instead of moving on to the next
    // endpoint.
    if (too_large) {
      last_error = make_error("The update manifest at " + url->str() + " is larger than " +
                              std::to_string(kMaxManifestSize / (1024 * 1024)) + " MiB, so it was not read");
      log.error("check-endpoint", *last_error);
      continue;
    }
    const std::optional<long> answered = response.status();  // kept through an error after the head
    if (!answered) {
      last_error = response.error();
      log.error("check-endpoint", *last_error);
      continue;
    }
    // The status decides even when the transfer broke afterwards; the body only matters for 2xx.
    if (*answered == 204) return Outcome(std::optional<AvailableUpdate>{});
    // Records no error of its own. If each endpoint answers this way, the general message after
    // the loop is returned; if an earlier one failed with a recorded error, that error is returned
    // instead.
    if (*answered < 200 || *answered > 299) continue;
    // From here on the endpoint has answered with 2xx, and a broken transfer or a body that is not
    // JSON ends the check. Only JSON that cannot be interpreted as a manifest lets the next
    // endpoint try.
    if (!response) return response.error();

    auto json = parse_manifest_body(body);
    if (json.is_discarded()) return make_error("error decoding response body for url (" + url->str() + ")");

    auto interpreted = interpret_manifest(json);
    if (!interpreted) {
      last_error = interpreted.error();
      log.error("check-endpoint", *last_error);
      continue;
    }
    // Clears what an earlier endpoint left behind; otherwise the test after the loop would report
    // that failure although a manifest was found.
    last_error.reset();
    manifest = std::move(*interpreted);
    manifest_json = std::move(json);
    break;
  }

  if (last_error) return *last_error;
  if (!manifest) return make_error("Could not fetch a valid release JSON from the remote");
  return decide_update(*manifest, std::move(manifest_json), settings, std::move(*install_location));
}

}  // namespace

nlohmann::json parse_manifest_body(std::string_view body) {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

Result<std::optional<AvailableUpdate>> decide_update(const Manifest& manifest, nlohmann::json body,
                                                     const UpdateSettings& settings, std::string install_location) {
  using Outcome = Result<std::optional<AvailableUpdate>>;
  // Newer? The download entry is chosen before acting on the answer, so a manifest without an entry
  // for this platform is an error even when it announces nothing newer.
  const bool newer = manifest.version > settings.current_version;
  auto chosen = choose_entry(manifest, settings);
  if (!chosen) return chosen.error();
  if (!newer) return Outcome(std::optional<AvailableUpdate>{});

  AvailableUpdate update;
  update.version = manifest.version.to_string();
  update.current_version = settings.current_version.to_string();
  update.notes = manifest.notes;
  update.date = manifest.pub_date;
  update.phased_release = manifest.phased_release;
  update.target = settings.os;
  update.download_url = std::move(chosen->url);
  update.signature = std::move(chosen->signature);
  update.size = chosen->size;
  // Reads `body`, so it has to run before the next line moves the body into the update. The key is
  // empty for a flat manifest.
  update.patch = patch_offer_for(body, chosen->key, settings.current_version);
  update.manifest = std::move(body);
  update.headers = settings.headers;
  update.proxy = settings.proxy;
  update.timeout_ms = settings.timeout_ms;
  update.install_location = std::move(install_location);
  return Outcome(std::optional<AvailableUpdate>(std::move(update)));
}

std::string expand_endpoint(const std::string& url_text, const UpdateSettings& settings) {
  const std::string version = percent_encode_version(settings.current_version.to_string());
  // The table points at the values instead of copying them; `version` is a named local so that its
  // pointer stays valid through both passes. Only the version is percent-encoded, the other three
  // go in as configured. With os "darwin" and version 1.2.0+5, "/{{target}}/{{current_version}}"
  // becomes "/darwin/1.2.0%2B5".
  const std::pair<const char*, const std::string*> variables[] = {
      {"current_version", &version},
      {"target", &settings.os},
      {"arch", &settings.arch},
      {"bundle_type", &settings.installer_kind},
  };
  std::string text = url_text;
  for (const auto& [name, value] : variables) replace_all(text, std::string("%7B%7B") + name + "%7D%7D", *value);
  for (const auto& [name, value] : variables) replace_all(text, std::string("{{") + name + "}}", *value);
  return text;
}

UpdateService::UpdateService(UpdateSettings settings, ExecutableProvider executable, PrivilegedStarter privileged,
                             UpdateLog log)
    : settings_(std::move(settings)),
      executable_(std::move(executable)),
      privileged_(std::move(privileged)),
      log_(std::move(log)) {}

const UpdateSettings& UpdateService::settings() const { return settings_; }

const UpdateLog& UpdateService::log() const { return log_; }

Result<std::optional<AvailableUpdate>> UpdateService::check() const {
  return run_check(settings_, executable_, log_);
}

// Combines what the manifest said (addresses, signatures, version, announced size) with what the
// settings fix (public key, identifier, HTTP options, size limit). The key and the limit therefore
// never come from the manifest.
ArchiveSource UpdateService::source_for(const AvailableUpdate& update) const {
  ArchiveSource source;
  source.url = update.download_url;
  source.headers = update.headers;
  source.http = settings_.http_options();
  source.pubkey = settings_.pubkey;
  source.signature = update.signature;
  source.announced_version = update.version;
  source.size = {update.size, settings_.max_download_size};
  source.identifier = settings_.identifier;
  source.resume = settings_.resume;
  // A patch applies only to the version it was made from, so the running version recorded at check
  // time goes along with it.
  if (update.patch)
    source.patch = PatchSource{update.patch->url, update.patch->signature, update.current_version, update.patch->size};
  return source;
}

// The part shared by all the installation paths. The chunk and finished callbacks stay unset here,
// and the callers that download add them.
InstallHooks UpdateService::hooks(StepCallback on_step) const {
  InstallHooks hooks;
  hooks.on_step = std::move(on_step);
  hooks.privileged = privileged_;
  hooks.lock_file = settings_.install_lock_file;
  hooks.log = log_;
  return hooks;
}

Result<Installation> UpdateService::download_and_install(const AvailableUpdate& update, ChunkCallback on_chunk,
                                                         std::function<void()> on_finished,
                                                         StepCallback on_step) const {
  InstallHooks installing = hooks(std::move(on_step));
  installing.on_chunk = std::move(on_chunk);
  installing.on_finished = std::move(on_finished);
  return download_and_install_archive(source_for(update), update.install_location, installing);
}

Result<StagedUpdate> UpdateService::stage_ahead(const AvailableUpdate& update, ChunkCallback on_chunk,
                                                StepCallback on_step, std::function<bool()> stopped,
                                                std::optional<WorkingFolder> leftover) const {
  InstallHooks staging = hooks(std::move(on_step));
  staging.on_chunk = std::move(on_chunk);
  StageOptions options;
  // Ownership of the leftover folder moves into the options; without one the field stays empty.
  if (leftover) options.folder.emplace(std::move(*leftover));
  options.elsewhere = cache_folder();
  options.ahead = true;
  options.stopped = std::move(stopped);
  auto staged = stage_update(source_for(update), update.install_location, staging, std::move(options));
  if (!staged) return staged.error();
  // Staging counts as done only once it has been recorded, so a failed record is returned as an
  // error even though the files were staged.
  if (auto recorded = record_staged(*staged); !recorded) return recorded.error();
  return staged;
}

Result<Installation> UpdateService::install_staged(StagedUpdate staged, StepCallback on_step) const {
  // The namespace qualifier is needed: inside the class, the plain name would find this member
  // instead of the free function.
  return updater::install_staged(std::move(staged), hooks(std::move(on_step)));
}

// Values that are unset, empty or relative are skipped, because a relative one would make the
// folder depend on the current directory. Callers must be ready for an empty path.
std::filesystem::path UpdateService::cache_folder() const {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::filesystem::path(cache) / settings_.identifier;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".cache" / settings_.identifier;
  return {};
}

}  // namespace korvanta::updater
