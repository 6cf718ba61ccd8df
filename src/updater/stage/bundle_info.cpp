/*
 * Reads three strings out of a bundle's property list with libplist and holds them against what
 * the running program expects. read_bundle_info loads the file whole, parses it and copies the
 * values out before the parse tree is freed. check_new_bundle builds on it and takes its checks in
 * order, the first that fails deciding the error text; the executable's name has to be judged
 * before it becomes part of a path.
 */
#include "updater/stage/bundle_info.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "config/semver.h"
#include "system/startable_program.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

// Keeps the size well inside uint32_t, which the libplist calls take, and bounds the memory one
// read may use.
constexpr std::streamsize kMaxPlistSize = 16 * 1024 * 1024;

// Lets a unique_ptr<void> free the tree, plist_t being a plain pointer; freeing the root frees its
// children too.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

// A missing key and a value of another type both give nullopt. The node still belongs to the
// dictionary, but the text is a copy the library allocated, hence the free.
std::optional<std::string> string_value(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string out = value;
  std::free(value);
  return out;
}

}  // namespace

Result<BundleInfo> read_bundle_info(const fs::path& bundle) {
  const Error unreadable = make_error("The update holds no readable Contents/Info.plist");
  // Opened at its end, so that tellg gives the size; the read must first go back to the start.
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::ate);
  if (!in) return unreadable;
  const std::streamoff size = in.tellg();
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
                    string_value(root.get(), "CFBundleShortVersionString"),
                    string_value(root.get(), "CFBundleIdentifier")};
}

Result<void> check_new_bundle(const fs::path& bundle, const ExpectedBundle& expected) {
  auto info = read_bundle_info(bundle);
  if (!info) return info.error();
  const auto& name = info->executable;
  // A name with a slash, or one of the two dot names, could lead away from Contents/MacOS or name
  // a folder.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
    return make_error("The update's Info.plist names no executable (CFBundleExecutable)");
  struct stat st;
  const std::string executable_name = "Contents/MacOS/" + *name;
  const fs::path executable = bundle / executable_name;
  // lstat does not follow links, so a symbolic link is refused even when it leads to a program.
  if (lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return make_error("The update's executable " + executable_name + " is missing or not an executable file");

  if (!info->identifier)
    return make_error("The update's Info.plist names no bundle identifier (CFBundleIdentifier); this program's is " +
                      expected.identifier);
  if (*info->identifier != expected.identifier)
    return make_error("The update's bundle identifier (CFBundleIdentifier) is " + *info->identifier +
                      ", but this program's is " + expected.identifier);
  if (!info->short_version)
    return make_error("The update's Info.plist names no version (CFBundleShortVersionString); the update is version " +
                      expected.version);
  if (!same_version(*info->short_version, expected.version))
    return make_error("The update's bundle version (CFBundleShortVersionString) is " + *info->short_version +
                      ", but the update is version " + expected.version);
  if (auto startable = system::check_startable_program(executable); !startable)
    return make_error("The update's executable " + executable_name + " is not a program this computer can start: " +
                      startable.error().message);
  return success();
}

}  // namespace korvanta::updater
