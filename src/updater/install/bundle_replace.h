#pragma once
// Putting a staged bundle in the place of the installed one, durably, and taking it back out. Before the
// swap the new bundle is on disk and a hand-over record beside it (handover_record.h); the swap is one
// atomic exchange where the file system offers it, otherwise two renames with the old bundle put back if
// the second fails; after it the folders whose entries changed are synced. The old bundle waits in the
// working folder beside the bundle until the new version is judged: discarded once it works, swapped back
// when it does not, or left with the record for the next start when this process ends first.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "system/file_lock.h"
#include "updater/install/bundle_moves.h"
#include "updater/install/install_step.h"
#include "updater/install/working_folder.h"

namespace korvanta::updater {

class PrivilegedSession;

// How long an installation waits for another one of the same user (or of root) to finish.
inline constexpr std::chrono::seconds kInstallLockWait{30};

struct ReplaceSettings {
  // A lock file in a folder of the program's own (created if missing), which no other user can open: it
  // keeps two installations of this user from replacing the bundle at the same time. Empty: no lock (the
  // program always names one; a test that runs one installation at a time may not).
  std::filesystem::path lock_file;
  ReplaceOperations ops = ReplaceOperations::system();
  StepCallback on_step;
};

// A finished installation: the new bundle is in place, the old one still kept, the hand-over unjudged.
class Installation {
 public:
  Installation(std::filesystem::path install_location, WorkingFolder folder, ReplaceSettings settings);
  Installation(std::filesystem::path install_location, std::unique_ptr<PrivilegedSession> session);
  Installation(Installation&&) noexcept;
  Installation& operator=(Installation&&) = delete;
  ~Installation();

  const std::filesystem::path& install_location() const { return install_location_; }
  bool privileged() const { return session_ != nullptr; }

  // The new version works: the record goes, then the old bundle (on the administrator path the
  // privileged step removes it).
  void discard();

  // The new version did not start: the old bundle goes back into place (on the administrator path the
  // privileged step does it) and the failed one is removed. Before anything moves, the record is marked
  // (durably) as rolling back and `on_step` hears RollingBack: should a move fail, or the process or the
  // machine stop, the old bundle waits in the working folder and the next start puts it back.
  Result<void> roll_back(const StepCallback& on_step = {});

  // Neither, or a roll-back that failed: this process ends before the judgement is carried out. The old
  // bundle and the record stay for the next start of the program (settle_working_folders), which confirms
  // the new version once it runs, or, after a roll-back began, puts the old bundle back.
  void leave_unjudged();

 private:
  std::filesystem::path install_location_;
  std::optional<WorkingFolder> folder_;
  ReplaceSettings settings_;
  std::unique_ptr<PrivilegedSession> session_;
};

// Puts the folder's staged bundle at `install_location`, gives it `root_mode` (group and other write
// never) and the current time. `version` is the new bundle's, for the hand-over record. On failure the old
// bundle is at `install_location`; should even putting it back fail, the working folder is left for the
// sweep, which puts it back later. A failure to move the old bundle for lack of permission has kind
// Permission: the administrator path may then do it.
Result<Installation> replace_bundle(const std::filesystem::path& install_location, WorkingFolder folder,
                                    mode_t root_mode, const std::string& version, const ReplaceSettings& settings);

}  // namespace korvanta::updater
