#pragma once
// The working folder of one installation: where the archive is downloaded, the new bundle unpacked, and
// the old bundle kept once the new one is in place, until the new version is confirmed. It lies beside
// the bundle, as ".<bundle name>.update-XXXXXX": on the bundle's own file system, so that putting a bundle
// in place is a rename, and never in the temporary directory, which many systems empty at boot (after a
// power cut during a hand-over the old bundle may be the only good copy). Only where the bundle's folder
// is not writable (the administrator path) does the download go to a folder in the temporary directory,
// from where the privileged step copies the archive into a folder of its own beside the bundle.
//
// The folder is locked while its object lives, and records the install location it serves; the record is
// on disk from the moment the folder exists, so a crash never leaves a folder that looks like nobody's.

#include <filesystem>
#include <functional>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "system/file_lock.h"

namespace korvanta::updater {

class WorkingFolder {
 public:
  static Result<WorkingFolder> create(const std::filesystem::path& install_location);
  // The same, with `elsewhere` in place of the temporary directory for the administrator path (a fetch
  // ahead keeps the archive in the person's own cache folder, which survives a reboot); made when missing.
  static Result<WorkingFolder> create(const std::filesystem::path& install_location,
                                      const std::filesystem::path& elsewhere);
  // A folder an earlier run left (a fetch ahead's, see staged_update.h), locked for this process: none when
  // another process holds it or it cannot be opened.
  static std::optional<WorkingFolder> adopt(const std::filesystem::path& folder, bool on_install_file_system);
  // Beside the bundle or nowhere: for the privileged step, which never writes where a user could.
  static Result<WorkingFolder> create_beside(const std::filesystem::path& install_location);

  WorkingFolder(WorkingFolder&& other) noexcept;
  WorkingFolder& operator=(WorkingFolder&&) = delete;
  WorkingFolder(const WorkingFolder&) = delete;
  ~WorkingFolder();

  const std::filesystem::path& path() const { return path_; }
  // False on the administrator path: the folder is in the temporary directory, not beside the bundle.
  bool on_install_file_system() const { return on_install_file_system_; }

  std::filesystem::path archive() const { return path_ / "archive"; }    // the download
  std::filesystem::path staged() const { return path_ / "staged"; }      // the unpacked new bundle
  std::filesystem::path previous() const { return path_ / "previous"; }  // the old bundle, once replaced

  // Removes the folder and everything in it now (the object then owns nothing).
  void remove();
  // Leaves the folder on disk, unlocked, for a later sweep (it holds the only copy of the old bundle).
  void keep();

 private:
  static Result<WorkingFolder> make(const std::filesystem::path& install_location, bool beside_only,
                                    const std::filesystem::path& elsewhere);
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

// How a sweep treats what a fetch ahead left (a folder with a fetch-ahead record, staged_update.h, and no
// hand-over record): kept while the program has not yet heard the first answer of its update check, which
// decides whether it is still wanted; removed otherwise. `elsewhere` is swept too (the cache folder a
// fetch ahead uses on the administrator path), as the temporary directory is.
struct SettleOptions {
  bool keep_fetched_ahead = false;
  std::filesystem::path elsewhere;
  // Told of each old bundle put back and each hand-over confirmed, with the working folder it was in (the
  // program writes it into its update log).
  std::function<void(std::string_view what, const std::filesystem::path& folder)> on_settled;
};

// Finishes or cleans up what earlier installations of the bundle at `install_location` left, for a program
// that runs from that bundle and has started (the program calls it once it is ready, and again a little
// later and at every installation's start). Working folders that a process still holds are left alone, as
// are folders of other users. For every other folder beside the bundle:
//   - the install location missing (a crash between the two renames of a file system that cannot swap):
//     the old bundle goes back into place first;
//   - a hand-over record marked as rolling back (the new version did not start, and the roll-back failed
//     or was cut short): the old bundle goes back into place, whatever runs; the hand-over is never
//     confirmed;
//   - a hand-over record whose new bundle is at the location: the caller is that new version and runs, so
//     the hand-over is confirmed (nobody watched it to the end: the old process died, or the machine did)
//     and the old bundle goes;
//   - otherwise (never swapped, or swapped back): the folder goes.
// Folders an earlier version left in the temporary directory are removed the same way, never while their
// old bundle is the only one.
void settle_working_folders(const std::filesystem::path& install_location, const SettleOptions& options = {});

// The working folders of this bundle a fetch ahead left, beside it and in `elsewhere`, that no process
// holds: (folder, whether it lies beside the bundle).
std::vector<std::pair<std::filesystem::path, bool>> fetched_ahead_folders(const std::filesystem::path& install_location,
                                                                          const std::filesystem::path& elsewhere);

// The same for the folders beside the bundle only: the privileged step's, which looks nowhere a user
// could point it to (the temporary directory comes from the environment).
void settle_working_folders_beside(const std::filesystem::path& install_location);

}  // namespace korvanta::updater
