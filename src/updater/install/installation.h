#pragma once
// An installation once its new bundle is in place (bundle_replace.h puts it there, the privileged step on
// the administrator path): the old bundle kept beside it and the hand-over record on disk until the new
// version is judged, and the three ways that judgement ends (carried out in bundle_replace.cpp, beside the
// moves they share with the replacement).

#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.h"
#include "updater/install/bundle_moves.h"
#include "updater/install/install_step.h"
#include "updater/install/working_folder.h"

namespace korvanta::updater {

class PrivilegedSession;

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

}  // namespace korvanta::updater
