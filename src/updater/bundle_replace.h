#pragma once
// Putting a staged bundle in the place of the installed one, and taking it back out. The install
// location never ends up empty: one atomic exchange where the file system offers it, otherwise two
// renames with the old bundle put back if the second fails, and where permission is denied, the same
// moves done by a privileged command behind the system's administrator prompt. The old bundle is kept
// (in the working folder, or on the administrator path in a root-owned folder beside the bundle) until
// the caller discards it or rolls the installation back.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "updater/install_step.h"
#include "updater/working_folder.h"

namespace korvanta::updater {

// Runs an argument vector behind the system's administrator prompt and waits for its outcome.
using PrivilegedRunner = std::function<Result<void>(const std::vector<std::string>& argv)>;

// The file-system moves that the replacement makes; each returns 0 or an errno value. Tests substitute
// them to reach paths a machine does not offer by itself (a file system that cannot swap).
struct ReplaceOperations {
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;

  static ReplaceOperations system();
};

// A finished installation: the new bundle is in place, the old one still kept.
class Installation {
 public:
  Installation(std::filesystem::path install_location, WorkingFolder folder,
               std::optional<std::filesystem::path> side_folder);
  Installation(Installation&&) noexcept = default;
  Installation& operator=(Installation&&) = delete;

  const std::filesystem::path& install_location() const { return install_location_; }
  bool privileged() const { return side_folder_.has_value(); }

  // Removes the old bundle. On the administrator path the privileged command removes it by itself once
  // this process has ended.
  void discard();

  // Puts the old bundle back in place (on the administrator path through the prompt again); the new one
  // goes where the old one was kept and is removed with it.
  Result<void> roll_back(const PrivilegedRunner& privileged, const ReplaceOperations& ops = ReplaceOperations::system());

 private:
  std::filesystem::path install_location_;
  WorkingFolder folder_;
  std::optional<std::filesystem::path> side_folder_;
};

// Puts the folder's staged bundle at `install_location`, gives it `root_mode` and the current time.
// Holds an exclusive lock on the bundle's parent folder meanwhile, so two installations never replace
// the bundle at the same time. On failure the old bundle is at `install_location`; should even putting
// it back fail, the working folder is left for the sweep, which puts it back later.
Result<Installation> replace_bundle(const std::filesystem::path& install_location, WorkingFolder folder,
                                    mode_t root_mode, const PrivilegedRunner& privileged,
                                    const ReplaceOperations& ops = ReplaceOperations::system(),
                                    const StepCallback& on_step = {});

}  // namespace korvanta::updater
