#include "updater/bundle_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "system/directory_swap.h"
#include "system/file_lock.h"
#include "system/system_error.h"
#include "updater/privileged_command.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrivilegedFailed = "Failed to move the new app into place";

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool permission_denied(int err) { return err == EACCES || err == EPERM; }

void notify(const StepCallback& on_step, InstallStep step) {
  if (on_step) on_step(step);
}

// Sets the placed bundle's own mode and "touches" it, so that the system sees a changed application.
void finish_placed_bundle(const fs::path& install_location, std::optional<mode_t> root_mode) {
  if (root_mode) chmod(install_location.c_str(), *root_mode);
  utimensat(AT_FDCWD, install_location.c_str(), nullptr, 0);
}

// A directory moves into another folder only if its owner may write it (its ".." entry changes). An
// installed bundle whose own folder is read-only is made writable for the move; the returned mode puts
// it back should the move not happen.
std::optional<mode_t> make_movable(const fs::path& bundle) {
  struct stat st;
  if (lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
  if ((st.st_mode & S_IWUSR) != 0) return std::nullopt;
  if (chmod(bundle.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

void restore_mode(const fs::path& path, std::optional<mode_t> mode) {
  if (mode) chmod(path.c_str(), *mode);
}

std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 10; ++i) out += alphabet[device() % (sizeof alphabet - 1)];
  return out;
}

Result<Installation> replace_as_administrator(const fs::path& install_location, WorkingFolder folder,
                                              mode_t root_mode, const PrivilegedRunner& privileged,
                                              const StepCallback& on_step) {
  struct stat old;
  if (lstat(install_location.c_str(), &old) != 0) return make_error(system::error_text(errno));
  PrivilegedInstall install;
  install.install_location = install_location;
  install.staged = folder.staged();
  install.side_folder =
      install_location.parent_path() / ("." + install_location.filename().string() + ".update-" + random_suffix());
  install.owner = old.st_uid;
  install.group = old.st_gid;
  install.root_mode = root_mode;
  install.watcher = getpid();

  Result<void> outcome = privileged ? privileged(privileged_install_command(install)) : make_error(kPrivilegedFailed);
  // The runner's word is not enough: the new bundle must have left the staging folder.
  if (!outcome || exists_no_follow(install.staged) || !exists_no_follow(install_location))
    return make_error(kPrivilegedFailed);
  notify(on_step, InstallStep::Swapped);
  finish_placed_bundle(install_location, std::nullopt);
  return Installation(install_location, std::move(folder), install.side_folder);
}

}  // namespace

ReplaceOperations ReplaceOperations::system() {
  ReplaceOperations ops;
  ops.exchange = &system::exchange_paths;
  ops.rename = &system::rename_path;
  return ops;
}

Installation::Installation(fs::path install_location, WorkingFolder folder, std::optional<fs::path> side_folder)
    : install_location_(std::move(install_location)), folder_(std::move(folder)), side_folder_(std::move(side_folder)) {}

void Installation::discard() { folder_.remove(); }

Result<void> Installation::roll_back(const PrivilegedRunner& privileged, const ReplaceOperations& ops) {
  if (side_folder_) {
    if (!privileged) return make_error(kPrivilegedFailed);
    if (auto undone = privileged(privileged_roll_back_command(install_location_, *side_folder_)); !undone)
      return make_error(kPrivilegedFailed);
    return success();
  }
  auto lock = system::FileLock::acquire(install_location_.parent_path());
  if (!lock) return lock.error();
  const fs::path previous = folder_.previous();
  if (!exists_no_follow(previous)) return make_error("The previous version is no longer there to put back");
  const auto failed_mode = make_movable(install_location_);
  int err = ops.exchange(previous, install_location_);
  if (err == 0) return success();  // the failed new bundle is now in the working folder
  if (!system::exchange_unsupported(err)) {
    restore_mode(install_location_, failed_mode);
    return make_error(system::error_text(err));
  }
  const fs::path failed = folder_.path() / "failed";
  if ((err = ops.rename(install_location_, failed)) != 0) {
    restore_mode(install_location_, failed_mode);
    return make_error(system::error_text(err));
  }
  if ((err = ops.rename(previous, install_location_)) != 0) {
    ops.rename(failed, install_location_);
    return make_error(system::error_text(err));
  }
  return success();
}

Result<Installation> replace_bundle(const fs::path& install_location, WorkingFolder folder, mode_t root_mode,
                                    const PrivilegedRunner& privileged, const ReplaceOperations& ops,
                                    const StepCallback& on_step) {
  auto lock = system::FileLock::acquire(install_location.parent_path());
  if (!lock) return lock.error();
  if (!folder.on_install_file_system())
    return replace_as_administrator(install_location, std::move(folder), root_mode, privileged, on_step);

  const fs::path staged = folder.staged();
  const fs::path previous = folder.previous();
  const auto old_mode = make_movable(install_location);

  // One atomic swap: the install location is never empty, whatever happens to this process.
  int err = ops.exchange(staged, install_location);
  if (err == 0) {
    notify(on_step, InstallStep::Swapped);
    ops.rename(staged, previous);  // now the old bundle; a failure only leaves it under the other name
    finish_placed_bundle(install_location, root_mode);
    return Installation(install_location, std::move(folder), std::nullopt);
  }
  if (!system::exchange_unsupported(err)) {
    restore_mode(install_location, old_mode);
    if (permission_denied(err))
      return replace_as_administrator(install_location, std::move(folder), root_mode, privileged, on_step);
    return make_error(system::error_text(err));
  }

  // Two renames: the old bundle aside into the working folder, the new one in.
  if ((err = ops.rename(install_location, previous)) != 0) {
    restore_mode(install_location, old_mode);
    if (permission_denied(err))
      return replace_as_administrator(install_location, std::move(folder), root_mode, privileged, on_step);
    return make_error(system::error_text(err));
  }
  notify(on_step, InstallStep::MovedAside);
  if ((err = ops.rename(staged, install_location)) != 0) {
    if (ops.rename(previous, install_location) != 0) {
      folder.keep();  // the sweep puts the old bundle back
      return make_error(system::error_text(err) + "; the previous version was kept at " + previous.string());
    }
    restore_mode(install_location, old_mode);
    return make_error(system::error_text(err));
  }
  notify(on_step, InstallStep::Swapped);
  finish_placed_bundle(install_location, root_mode);
  return Installation(install_location, std::move(folder), std::nullopt);
}

}  // namespace korvanta::updater
