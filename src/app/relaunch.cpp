/*
 * Turns the captured executable path into the file to start now and passes it, with the old
 * arguments, to the caller's launcher.
 */
#include "app/relaunch.h"

#include <filesystem>

#include "updater/stage/bundle_info.h"

namespace korvanta {
namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A path with no slash, or with its only slash in front as in "/tool", has "/" as its parent.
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
    auto info = updater::read_bundle_info(std::filesystem::path(contents_dir).parent_path());
    // With a plist naming "New", /X.app/Contents/MacOS/Old becomes /X.app/Contents/MacOS/New;
    // without a readable name the captured path is used.
    if (info && info->executable) return macos_dir + "/" + *info->executable;
  }
  return executable;
}

Result<std::optional<pid_t>> launch_again(const Launcher& launcher, const LaunchContext& launch,
                                          const system::LaunchOptions& options) {
  if (!launch.executable.ok()) return std::optional<pid_t>{};
  std::vector<std::string> args;
  // The size check keeps begin() + 1 valid when not even argument 0 was captured.
  if (launch.arguments.size() > 1) args.assign(launch.arguments.begin() + 1, launch.arguments.end());
  auto started = launcher(relaunch_target(*launch.executable), args, options);
  if (!started) return started.error();
  // A start that names no process started nothing anybody could watch.
  if (*started <= 0) return std::optional<pid_t>{};
  return std::optional<pid_t>(*started);
}

}  // namespace korvanta
