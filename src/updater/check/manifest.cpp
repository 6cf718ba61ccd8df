/*
 * Turns an already parsed update manifest into a Manifest, or into the error of the first member
 * that fails. Small readers for optional strings, URLs and sizes are called member by member in a
 * fixed order, which settles the error reported when several members are bad. The date is read
 * ahead of the phased release, which may fall back on it. A manifest is either per platform or
 * flat, and the last check demands the top-level URL and signature only of the flat one.
 */
#include "updater/check/manifest.h"

#include "updater/check/rfc3339.h"

namespace korvanta::updater {
namespace {

using nlohmann::json;

// A number given for `notes` reads "invalid type: number, expected a string for field `notes`".
Error invalid_type(const json& value, const std::string& expected, const std::string& field) {
  return make_error("invalid type: " + std::string(value.type_name()) + ", expected " + expected +
                    " for field `" + field + "`");
}

// An optional member: absent and null both mean "not given".
const json* member(const json& object, const char* name) {
  // The result points into `object`, so it holds only while that document lives unchanged.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Two layers: the Result fails on a wrong type, the optional inside is empty when nothing was
// given. Callers test both, `!text` and then `!*text`.
Result<std::optional<std::string>> optional_string(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) return invalid_type(*value, "a string", name);
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<Url>> optional_url(const json& object, const char* name) {
  auto text = optional_string(object, name);
  if (!text) return text.error();
  if (!*text) return std::optional<Url>{};
  auto url = Url::parse(**text);
  if (!url) return url.error();
  return std::optional<Url>(std::move(*url));
}

// "size", when it is a whole number of bytes.
std::optional<std::uint64_t> optional_size(const json& object) {
  const json* value = member(object, "size");
  // 1024 is kept; -1, 10.5 or a quoted "1024" count as not given, so an odd size does not reject
  // the manifest.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

Result<PlatformEntry> platform_entry(const json& value, const std::string& key) {
  if (!value.is_object()) return invalid_type(value, "a platform entry object", "platforms." + key);
  auto url = optional_url(value, "url");
  if (!url) return url.error();
  if (!*url) return make_error("missing field `url`");
  auto signature = optional_string(value, "signature");
  if (!signature) return signature.error();
  if (!*signature) return make_error("missing field `signature`");
  return PlatformEntry{std::move(**url), std::move(**signature), optional_size(value)};
}

}  // namespace

Result<Manifest> interpret_manifest(const json& doc) {
  if (!doc.is_object()) {
    return make_error("invalid type: " + std::string(doc.type_name()) + ", expected the update manifest object");
  }
  Manifest m;

  // A present "version" wins even when it is null, which then fails as a wrong type instead of
  // falling back to "name".
  const char* version_name = doc.contains("version") ? "version" : "name";
  auto version_it = doc.find(version_name);
  if (version_it == doc.end()) return make_error("missing field `version`");
  if (!version_it->is_string()) return invalid_type(*version_it, "a string", version_name);
  auto version = SemVer::parse(strip_leading_v(version_it->get_ref<const std::string&>()));
  if (!version) return version.error();
  m.version = std::move(*version);

  auto notes = optional_string(doc, "notes");
  if (!notes) return notes.error();
  m.notes = std::move(*notes);

  auto pub_date = optional_string(doc, "pub_date");
  if (!pub_date) return pub_date.error();
  if (*pub_date) {
    // Parsed only as a check; the text itself is kept, as the manifest wrote it.
    auto parsed = parse_rfc3339(**pub_date);
    if (!parsed) return make_error("invalid value for `pub_date`: " + parsed.error().message);
    m.pub_date = std::move(*pub_date);
  }

  if (const json* phased = member(doc, "phased_release")) {
    auto phase = read_phased_release(*phased, m.pub_date);
    if (!phase) return phase.error();
    m.phased_release = *phase;
  }

  if (const json* platforms = member(doc, "platforms")) {
    if (!platforms->is_object()) return invalid_type(*platforms, "an object", "platforms");
    std::map<std::string, PlatformEntry> entries;
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      // One bad entry rejects the whole manifest, even when it belongs to a platform other than
      // the caller's.
      auto entry = platform_entry(it.value(), it.key());
      if (!entry) return entry.error();
      entries.emplace(it.key(), std::move(*entry));
    }
    m.platforms = std::move(entries);
  }

  // Checked in both forms; required only in the flat one.
  auto url = optional_url(doc, "url");
  if (!url) return url.error();
  m.url = std::move(*url);
  auto signature = optional_string(doc, "signature");
  if (!signature) return signature.error();
  m.signature = std::move(*signature);
  m.size = optional_size(doc);

  // An empty "platforms" object still counts as the per-platform form, so it passes here without a
  // URL.
  if (!m.platforms) {
    if (!m.url) return make_error("the `url` field was not set on the updater response");
    if (!m.signature) return make_error("the `signature` field was not set on the updater response");
  }
  return m;
}

}  // namespace korvanta::updater
