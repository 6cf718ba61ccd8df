/*
 * Judges symbolic links in two ways: from the text of the target alone, without touching the disk,
 * and by resolving them in the finished tree. Only the second sees where a chain of links ends.
 */
#include "updater/stage/bundle_paths.h"

namespace korvanta::updater {

namespace fs = std::filesystem;

bool link_target_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string_view> at(link_parts.begin(), link_parts.end());
  if (!at.empty()) at.pop_back();  // the link's directory
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string_view part = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // With the link Contents/Frameworks/A, ../MacOS/x climbs to Contents and ends in
    // Contents/MacOS/x; ../../../x finds nothing left to drop at its third step and is refused,
    // even if later parts would lead back in.
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Compared component by component, so /a/bc does not count as lying below /a/b.
bool is_within(const fs::path& inner, const fs::path& root) {
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

Result<void> links_resolve_inside(const fs::path& root, const std::vector<std::pair<fs::path, std::string>>& links,
                                  const std::function<std::string(std::string_view, std::string_view)>& refuse) {
  std::error_code ec;
  for (const auto& [link, name] : links) {
    // Resolve the target from the link's directory, so that a dangling target is judged as well.
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return make_error(refuse(name, "its link cannot be read back: " + ec.message()));
    fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
    if (ec || !is_within(resolved, root)) return make_error(refuse(name, "its link target lies outside the bundle directory"));
  }
  return success();
}

}  // namespace korvanta::updater
