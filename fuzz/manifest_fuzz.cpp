// The update manifest as an endpoint answers it: the body parsed as the check parses it, read as a
// manifest, and decided against the running version 0.2.1 on darwin-x86_64 with the "app" installer,
// the platform entry chosen as the check chooses it.

#include <string>

#include "fuzz_support.h"
#include "updater/check/manifest.h"
#include "updater/check/rfc3339.h"
#include "updater/update_service.h"

using namespace korvanta;
using namespace korvanta::updater;

namespace {

const UpdateSettings& settings() {
  static const UpdateSettings s = [] {
    UpdateSettings out;
    out.current_version = SemVer::parse("0.2.1").value();
    return out;
  }();
  return s;
}

// The entry the decision must have taken: "darwin-x86_64-app", then "darwin-x86_64"; the flat members
// only when the manifest has no "platforms".
const PlatformEntry* expected_entry(const Manifest& m, PlatformEntry& flat) {
  if (!m.platforms) {
    if (!m.url || !m.signature) return nullptr;
    flat = PlatformEntry{*m.url, *m.signature, m.size};
    return &flat;
  }
  for (const char* key : {"darwin-x86_64-app", "darwin-x86_64"}) {
    auto it = m.platforms->find(key);
    if (it != m.platforms->end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json body = parse_manifest_body(fuzz::as_text(data, size));
  if (body.is_discarded()) return 0;
  auto manifest = interpret_manifest(body);
  if (!manifest) return 0;

  // What a manifest that was read promises.
  FUZZ_CHECK(SemVer::parse(manifest->version.to_string()).ok());
  if (manifest->pub_date) FUZZ_CHECK(parse_rfc3339(*manifest->pub_date).ok());
  FUZZ_CHECK(manifest->platforms || (manifest->url && manifest->signature));

  PlatformEntry flat;
  const PlatformEntry* entry = expected_entry(*manifest, flat);
  const bool newer = manifest->version > settings().current_version;

  auto decided = decide_update(*manifest, std::move(body), settings(), "/Applications/Korvanta.app");
  if (!decided) {
    FUZZ_CHECK(entry == nullptr);
    FUZZ_CHECK(decided.error().message.rfind("None of the fallback platforms", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(entry != nullptr);
  if (!decided->has_value()) {
    FUZZ_CHECK(!newer);
    return 0;
  }
  FUZZ_CHECK(newer);
  const AvailableUpdate& update = **decided;
  FUZZ_CHECK(update.version == manifest->version.to_string());
  FUZZ_CHECK(update.current_version == "0.2.1");
  FUZZ_CHECK(update.download_url == entry->url.str());
  FUZZ_CHECK(update.signature == entry->signature);
  FUZZ_CHECK(update.size == entry->size);
  FUZZ_CHECK(update.date == manifest->pub_date);
  FUZZ_CHECK(update.install_location == "/Applications/Korvanta.app");
  // The download is asked for by this text: it must be a URL again, the same one.
  auto again = Url::parse(update.download_url);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->str() == update.download_url);
  return 0;
}
