/*
 * Turns the locale settings of the environment into an ordered list of language tags without
 * duplicates. One variable is chosen, split at its colons, and each piece goes through to_tag,
 * which normalises it or drops it. The environment comes in as a function, so the same logic can
 * run on made-up values.
 */
#include "shell/languages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace korvanta::shell {
namespace {

// False for empty text. The characters pass as unsigned char because the ctype functions are
// undefined for negative values.
bool all_of(const std::string& text, int (*is)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [is](unsigned char c) { return is(c) != 0; });
}

// "ll[_CC][.codeset][@modifier]" as "ll[-CC]"; absent for C, POSIX and what is not a locale name.
std::optional<std::string> to_tag(std::string locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  const auto underscore = locale.find('_');
  std::string language = locale.substr(0, underscore);
  if (language.size() < 2 || language.size() > 3 || !all_of(language, std::isalpha)) return std::nullopt;
  std::transform(language.begin(), language.end(), language.begin(), [](unsigned char c) { return std::tolower(c); });
  if (underscore == std::string::npos) return language;
  std::string region = locale.substr(underscore + 1);
  const bool letters = region.size() == 2 && all_of(region, std::isalpha);
  const bool digits = region.size() == 3 && all_of(region, std::isdigit);
  // An unusable region costs just the region: "es_419" gives "es-419", but "en_USA" gives "en".
  if (!letters && !digits) return language;
  std::transform(region.begin(), region.end(), region.begin(), [](unsigned char c) { return std::toupper(c); });
  return language + "-" + region;
}

}  // namespace

std::vector<std::string> preferred_languages(const EnvironmentReader& environment) {
  std::string value;
  // The choice is made before parsing, so LANGUAGE set to "C" ends in "en-US" even if LANG names a
  // real language.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto set = environment(name);
    if (set && !set->empty()) {
      value = *set;
      break;
    }
  }
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t colon = value.find(':', start);
    auto tag = to_tag(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    // The first occurrence keeps its rank: "de_AT:de:de_AT" gives "de-AT", "de". Empty pieces, as
    // after a trailing colon, yield no tag.
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(*tag);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (tags.empty()) tags.push_back("en-US");
  return tags;
}

std::vector<std::string> preferred_languages() {
  return preferred_languages([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace korvanta::shell
