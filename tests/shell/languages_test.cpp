// The person's languages, from the environment, as BCP 47 tags for the web view.

#include <gtest/gtest.h>

#include <map>

#include "shell/languages.h"

namespace korvanta::shell {
namespace {

std::vector<std::string> from(const std::map<std::string, std::string>& environment) {
  return preferred_languages([&](const char* name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  });
}

TEST(PreferredLanguages, FromTheFirstVariableTheToolkitReads) {
  using V = std::vector<std::string>;
  const struct {
    std::map<std::string, std::string> environment;
    V tags;
  } cases[] = {
      {{}, V{"en-US"}},                                           // nothing set
      {{{"LANG", "C.UTF-8"}}, V{"en-US"}},                        // the C locale names no language
      {{{"LANG", "POSIX"}}, V{"en-US"}},
      {{{"LANG", "C"}, {"LC_ALL", ""}}, V{"en-US"}},              // empty counts as unset
      {{{"LANG", "zh_CN.UTF-8"}}, V{"zh-CN"}},
      {{{"LANG", "de_DE@euro"}}, V{"de-DE"}},
      {{{"LANG", "es_419.UTF-8"}}, V{"es-419"}},                  // a numeric region
      {{{"LANG", "fil_PH"}}, V{"fil-PH"}},                        // a three-letter language
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, V{"fr-FR"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, V{"ja-JP"}},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:zh:en_GB:en"}}, V{"zh-CN", "zh", "en-GB", "en"}},
      {{{"LANGUAGE", "pt_BR:C:pt_BR.UTF-8"}}, V{"pt-BR"}},        // C skipped, repeats once
      {{{"LANG", "not a locale"}}, V{"en-US"}},
      {{{"LANG", "x"}}, V{"en-US"}},
      {{{"LANG", "EN_us"}}, V{"en-US"}},                          // case normalised
      {{{"LANG", "en_USA"}}, V{"en"}},                            // an odd region is dropped, not the language
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.environment) label += k + "=" + v + " ";
    EXPECT_EQ(from(c.environment), c.tags) << label;
  }
}

}  // namespace
}  // namespace korvanta::shell
