#pragma once
// Installing an unpacked update: the working directories in the system's temporary directory, and the
// replacement of the application bundle, which never loses the old bundle.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvanta::updater {

// "<description> (os error <number>)".
std::string system_error_text(int error_number);

// The system's temporary directory: $TMPDIR when set and not empty, otherwise /tmp.
std::filesystem::path system_temp_directory();

// A directory with a unique name in the system's temporary directory, removed with everything in it
// when the object goes away, unless keep() was called.
class WorkingDirectory {
 public:
  // The name is `prefix` followed by a random part.
  static Result<WorkingDirectory> create(std::string_view prefix);

  WorkingDirectory(WorkingDirectory&& other) noexcept;
  WorkingDirectory& operator=(WorkingDirectory&&) = delete;
  WorkingDirectory(const WorkingDirectory&) = delete;
  ~WorkingDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory on disk (it holds the only copy of the old bundle).
  void keep() { keep_ = true; }

 private:
  explicit WorkingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool keep_ = false;
};

// Fails with a clear text unless both paths lie on the same file system, which the renames need.
Result<void> check_same_file_system(const std::filesystem::path& working_area,
                                    const std::filesystem::path& install_location);

// The file-system moves that the replacement makes; each returns 0 or an errno value. Tests substitute
// them to reach failures that do not happen naturally (a root process is never refused a rename).
struct ReplaceOperations {
  // Swaps two existing paths atomically. ENOSYS, EINVAL or EOPNOTSUPP: the file system cannot.
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;

  static ReplaceOperations system();
};

// Runs the administrator statement and waits for its outcome.
using AdminStatementRunner = std::function<Result<void>(const std::string& statement)>;

// Puts `new_bundle` in the place of the bundle at `install_location`, holding an exclusive lock on the
// bundle's parent directory meanwhile:
//  - one atomic exchange where the file system offers it (the old bundle ends up at `new_bundle`);
//  - otherwise the old bundle is renamed to "current_app" in `backup`, the new one into place, and the
//    old one back if that fails;
//  - where permission is denied, the administrator statement does the same moves.
// On failure the old bundle is at `install_location`; should even restoring it fail, `backup` is kept
// and the error names where the old bundle is.
Result<void> replace_bundle(const std::filesystem::path& install_location, const std::filesystem::path& new_bundle,
                            WorkingDirectory& backup, const AdminStatementRunner& admin,
                            const ReplaceOperations& ops = ReplaceOperations::system());

// Runs "touch <path>" and waits for it; the outcome is ignored.
void touch_path(const std::filesystem::path& path);

// Installs a verified archive over the bundle at `install_location`: checks the file systems, creates
// the working directories, unpacks, replaces, touches the bundle, and removes the working directories.
Result<void> install_update(std::string_view archive, const std::filesystem::path& install_location,
                            const AdminStatementRunner& admin,
                            const ReplaceOperations& ops = ReplaceOperations::system());

}  // namespace korvanta::updater
