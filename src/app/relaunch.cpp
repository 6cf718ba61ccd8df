#include "app/relaunch.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace korvanta {
namespace {

std::optional<std::string> bundle_executable_name(const std::string& contents_dir) {
  std::ifstream in(contents_dir + "/Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return std::nullopt;
  plist_t root = nullptr;
  if (data.rfind("bplist00", 0) == 0)
    plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &root);
  else
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> name;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      if (value != nullptr) {
        name = value;
        free(value);
      }
    }
  }
  plist_free(root);
  return name;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string relaunch_target(const std::string& executable) {
  const std::string macos_dir = parent_of(executable);
  const std::string contents_dir = parent_of(macos_dir);
  if (base_name(macos_dir) == "MacOS" && base_name(contents_dir) == "Contents") {
    if (auto name = bundle_executable_name(contents_dir)) return macos_dir + "/" + *name;
  }
  return executable;
}

void relaunch(shell::Platform& platform, const LaunchContext& launch) {
  if (launch.executable.ok()) {
    std::vector<std::string> args;
    if (launch.arguments.size() > 1) args.assign(launch.arguments.begin() + 1, launch.arguments.end());
    platform.launch_detached(relaunch_target(*launch.executable), args);
  }
  terminate_process(0);
}

void terminate_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace korvanta
