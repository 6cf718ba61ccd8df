/*
 * Searches a manifest for a patch that starts from the given version. It first settles which
 * object holds the list, a platform entry or the manifest itself, then walks the list in order and
 * returns the first entry that passes every test. Nothing here is an error: whatever is missing or
 * malformed leads to the next entry or to an empty result.
 */
#include "updater/check/patch_offer.h"

#include "config/url.h"

namespace korvanta::updater {

std::optional<PatchOffer> patch_offer_for(const nlohmann::json& manifest, const std::optional<std::string>& platform_key,
                                          const SemVer& current) {
  if (!manifest.is_object()) return std::nullopt;
  const nlohmann::json* holder = &manifest;
  if (platform_key) {
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return std::nullopt;
    auto entry = platforms->find(*platform_key);
    if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
    holder = &*entry;
  }
  auto patches = holder->find("patches");
  if (patches == holder->end() || !patches->is_array()) return std::nullopt;
  for (const auto& p : *patches) {
    if (!p.is_object()) continue;
    auto from = p.find("from"), url = p.find("url"), signature = p.find("signature"), size = p.find("size");
    if (from == p.end() || !from->is_string() || url == p.end() || !url->is_string() || signature == p.end() ||
        !signature->is_string())
      continue;
    auto version = SemVer::parse(strip_leading_v(from->get_ref<const std::string&>()));
    // Parsed versions are compared, not texts, so "v1.2.0" matches a current 1.2.0.
    if (!version || !(*version == current)) continue;
    auto parsed = Url::parse(url->get_ref<const std::string&>());
    if (!parsed) continue;
    PatchOffer offer{from->get<std::string>(), parsed->str(), signature->get<std::string>(), std::nullopt};
    // A missing or unusable size leaves the offer standing, only without a size.
    if (size != p.end() && size->is_number_unsigned()) offer.size = size->get<std::uint64_t>();
    return offer;
  }
  return std::nullopt;
}

}  // namespace korvanta::updater
