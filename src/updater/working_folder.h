#pragma once
// The working folder of one installation: where the archive is downloaded, the new bundle unpacked,
// and the old bundle kept once the new one is in place. It lies on the install location's file system
// whenever it can, so that putting a bundle in place is always a rename:
//   - in the temporary directory when that is on the install location's file system;
//   - otherwise beside the bundle, as ".<bundle name>.update-XXXXXX";
//   - otherwise (the bundle's folder is not writable: the administrator path) in the temporary
//     directory, from where the privileged command copies the new bundle across once.
// The folder is locked while its object lives, and records the install location it serves, so that a
// folder left behind by a killed process can be told apart from one in use and cleaned up.

#include <filesystem>
#include <optional>

#include "common/result.h"
#include "system/file_lock.h"

namespace korvanta::updater {

class WorkingFolder {
 public:
  static Result<WorkingFolder> create(const std::filesystem::path& install_location);

  WorkingFolder(WorkingFolder&& other) noexcept;
  WorkingFolder& operator=(WorkingFolder&&) = delete;
  WorkingFolder(const WorkingFolder&) = delete;
  ~WorkingFolder();

  const std::filesystem::path& path() const { return path_; }
  // False only on the administrator path across file systems.
  bool on_install_file_system() const { return on_install_file_system_; }

  std::filesystem::path archive() const { return path_ / "archive"; }    // the download
  std::filesystem::path staged() const { return path_ / "staged"; }      // the unpacked new bundle
  std::filesystem::path previous() const { return path_ / "previous"; }  // the old bundle, once replaced

  // Removes the folder and everything in it now (the object then owns nothing).
  void remove();
  // Leaves the folder on disk, unlocked, for a later sweep (it holds the only copy of the old bundle).
  void keep();

 private:
  WorkingFolder(std::filesystem::path path, system::FileLock lock, bool on_install_fs)
      : path_(std::move(path)), lock_(std::move(lock)), on_install_file_system_(on_install_fs) {}
  std::filesystem::path path_;
  std::optional<system::FileLock> lock_;
  bool on_install_file_system_ = true;
};

// The system's temporary directory: $TMPDIR when set and not empty, otherwise /tmp.
std::filesystem::path system_temp_directory();

// Removes a tree, making its folders writable first so that read-only ones do not stop it.
void remove_tree(const std::filesystem::path& root);

// Cleans up after installations that were interrupted: every working folder of this program, in the
// temporary directory and beside the bundle, that no process holds is removed, except that an old
// bundle whose install location is missing (a kill between the two renames) is first moved back into
// place. Folders of other users, and folders it cannot lock, are left alone.
void sweep_working_folders(const std::filesystem::path& install_location);

}  // namespace korvanta::updater
