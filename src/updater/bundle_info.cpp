/*
 * Reads a bundle's Info.plist with libplist and checks that the executable it names is there.
 * read_bundle_info loads the whole file, parses it and copies out two strings;
 * check_startable_bundle builds on it and examines the named file.
 */
#include "updater/bundle_info.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::streamsize kMaxPlistSize = 16 * 1024 * 1024;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

std::optional<std::string> string_value(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  // libplist hands out an allocated copy, which is freed below once it is in a std::string; the
  // node itself still belongs to the dictionary.
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string out = value;
  std::free(value);
  return out;
}

}  // namespace

Result<BundleInfo> read_bundle_info(const fs::path& bundle) {
  const Error unreadable = make_error("The update holds no readable Contents/Info.plist");
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::ate);
  if (!in) return unreadable;
  const std::streamoff size = in.tellg();
  // Opening at the end made tellg give the size. The 16 MiB limit bounds the memory used and keeps
  // the casts to uint32_t below from truncating.
  if (size <= 0 || size > kMaxPlistSize) return unreadable;
  std::string data(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(data.data(), size)) return unreadable;

  plist_t raw = nullptr;
  if (data.rfind("bplist00", 0) == 0)
    plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &raw);
  else
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return unreadable;
  return BundleInfo{string_value(root.get(), "CFBundleExecutable"),
                    string_value(root.get(), "CFBundleShortVersionString")};
}

Result<void> check_startable_bundle(const fs::path& bundle) {
  auto info = read_bundle_info(bundle);
  if (!info) return info.error();
  const auto& name = info->executable;
  // A slash or a dot name could lead out of Contents/MacOS or name a directory.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
    return make_error("The update's Info.plist names no executable (CFBundleExecutable)");
  struct stat st;
  const fs::path executable = bundle / "Contents" / "MacOS" / *name;
  // lstat does not follow a symbolic link, so a link in the executable's place is refused.
  if (lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return make_error("The update's executable Contents/MacOS/" + *name + " is missing or not an executable file");
  return success();
}

}  // namespace korvanta::updater
