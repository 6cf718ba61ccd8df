/*
 * Parses, prints and orders semantic versions. parse() cuts off the build metadata and then the
 * pre-release, reads the three numbers that remain, and only then checks the two identifier lists;
 * the first error ends it. The ordering walks the same parts from major to build, comparing
 * identifiers by value or as text. Build metadata takes part in both ordering and equality here,
 * although the SemVer standard ignores it for precedence.
 */
#include "config/semver.h"

#include <algorithm>
#include <charconv>

namespace korvanta {
namespace {

// The empty case is tested apart because all_of accepts an empty range.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return make_error("empty string, expected a semver version");
  if (!is_digits(s)) return make_error("unexpected character in " + std::string(what) + " version number");
  // A lone "0" is valid, "01" is not.
  if (s.size() > 1 && s[0] == '0') return make_error("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // With only digits left, overflow is what can still fail: 18446744073709551615 fits,
  // 18446744073709551616 does not.
  if (ec != std::errc() || ptr != s.data() + s.size())
    return make_error("value of " + std::string(what) + " version number exceeds u64::MAX");
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  const std::string what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  if (s.empty()) return make_error("empty identifier segment in " + what);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return make_error("empty identifier segment in " + what);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return make_error("unexpected character in " + what + " identifier");
    // Only all-digit pre-release identifiers are held to this: "01" fails, while "0" and "0a"
    // pass. In build metadata "01" is valid too.
    if (pre_release && id.size() > 1 && id[0] == '0' && is_digits(id))
      return make_error("invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    // The end is tested after the identifier is stored, so "rc.1" gives "rc" and "1", while "rc."
    // comes round once more with an empty identifier and fails.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares two decimal digit strings by value without overflow.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Keeps at least one digit: "000" becomes "0", not an empty string.
  auto strip = [](std::string_view s) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view x = strip(a), y = strip(b);
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length text
  // order is numeric order.
  if (x.size() != y.size()) return x.size() <=> y.size();
  int c = x.compare(y);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Numbers rank below identifiers with letters or hyphens, so "99" comes before "alpha". With
// `zeros_break_ties`, "007" ranks above "07": both are 7, but three digits beat two.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b, bool zeros_break_ties) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    auto by_value = compare_numeric(a, b);
    if (by_value != 0 || !zeros_break_ties) return by_value;
    return a.size() <=> b.size();  // more leading zeros ranks higher
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// The first differing pair decides. When one list is the start of the other, the longer ranks
// higher: "alpha" comes before "alpha.1".
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   bool zeros_break_ties) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto c = compare_identifier(a[i], b[i], zeros_break_ties);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return make_error("empty string, expected a semver version");
  SemVer v;
  std::string_view rest = text;
  std::string_view build_part, pre_part;
  bool has_build = false, has_pre = false;
  // The '+' has to be looked for first, because build metadata may contain a '-': in "1.2.3+a-b"
  // the dash starts no pre-release. The flags tell "1.2.3+", an error for its empty metadata, from
  // a text without a '+'.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos)
      return make_error("unexpected end of input while parsing " + std::string(names[i]) + " version number");
    auto n = parse_number(part, names[i]);
    if (!n) return n.error();
    *fields[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_part, true);
    if (!ids) return ids.error();
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_part, false);
    if (!ids) return ids.error();
    v.build = std::move(*ids);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

// Gives, for example, 1.0.0-rc.1 < 1.0.0 < 1.0.0+1 < 1.0.1.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // No tie-break on zeros: parse() admits no leading zeros in numeric pre-release identifiers.
  if (auto c = compare_lists(a.pre_release, b.pre_release, false); c != 0) return c;
  // The reverse of the pre-release rule: having build metadata ranks above having none.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build, true);
}

// Removes every leading lowercase 'v', so "vv1.0.0" becomes "1.0.0"; a capital 'V' stays and makes
// parsing fail.
std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// "v1.2.0" equals "1.2.0", but "1.2.0+1" differs from "1.2.0+2". If either side does not parse,
// the texts are compared as given, prefix included, so "vdev" and "dev" differ.
bool same_version(std::string_view a, std::string_view b) {
  auto left = SemVer::parse(strip_leading_v(a));
  auto right = SemVer::parse(strip_leading_v(b));
  if (!left || !right) return a == b;
  return left->major == right->major && left->minor == right->minor && left->patch == right->patch &&
         left->pre_release == right->pre_release && left->build == right->build;
}

}  // namespace korvanta
