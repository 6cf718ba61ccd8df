#pragma once
// The languages a person prefers, as BCP 47 tags for the web view (navigator.language, Accept-Language),
// read from the environment the way the toolkit reads it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::shell {

// Reads one environment variable; absent when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The first of LANGUAGE (a colon-separated list), LC_ALL, LC_MESSAGES and LANG that is set and not empty,
// as tags: "zh_CN.UTF-8" becomes "zh-CN", "de" stays "de"; the C and POSIX locales and anything that is
// no language name are left out. "en-US" when nothing is left.
std::vector<std::string> preferred_languages(const EnvironmentReader& environment);

// The same, from this process's environment.
std::vector<std::string> preferred_languages();

}  // namespace korvanta::shell
