#include "updater/install/bundle_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/directory_swap.h"
#include "system/durability.h"
#include "system/file_status.h"
#include "system/system_error.h"
#include "updater/install/handover_record.h"
#include "updater/privileged/session.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

// The entries of both folders changed: the install location's parent and the working folder.
Result<void> sync_both_folders(const fs::path& install_location, const WorkingFolder& folder) {
  if (auto synced = system::sync_entry(install_location.parent_path()); !synced) return synced;
  return system::sync_entry(folder.path());
}

// Gives the placed bundle its own mode and "touches" it, so that the system sees a changed application.
Result<void> finish_placed_bundle(const fs::path& install_location, mode_t root_mode) {
  if (chmod(install_location.c_str(), root_mode) != 0) return system::os_error(errno);
  // The time only tells the system to look again; a failure costs nothing else.
  (void)utimensat(AT_FDCWD, install_location.c_str(), nullptr, 0);
  return system::sync_entry(install_location);
}

// The installations' lock, when one is named.
Result<std::optional<system::FileLock>> take_lock(const fs::path& lock_file) {
  if (lock_file.empty()) return std::optional<system::FileLock>{};
  std::error_code ec;
  fs::create_directories(lock_file.parent_path(), ec);  // the lock's own failure tells
  auto lock = system::FileLock::acquire_own_lock_file(lock_file, kInstallLockWait);
  if (!lock) return lock.error();
  return std::optional<system::FileLock>(std::move(*lock));
}

}  // namespace

Installation::Installation(fs::path install_location, WorkingFolder folder, ReplaceSettings settings)
    : install_location_(std::move(install_location)), folder_(std::move(folder)), settings_(std::move(settings)) {}

Installation::Installation(fs::path install_location, std::unique_ptr<PrivilegedSession> session)
    : install_location_(std::move(install_location)), session_(std::move(session)) {}

Installation::Installation(Installation&&) noexcept = default;

Installation::~Installation() { leave_unjudged(); }

void Installation::discard() {
  if (session_) {
    session_->confirm();
    session_.reset();
    return;
  }
  if (!folder_) return;
  // The record first: should the removal of the old bundle be cut short, what remains is swept.
  if (remove_handover_record(folder_->path())) folder_->remove();
  folder_.reset();
}

void Installation::leave_unjudged() {
  session_.reset();  // the step, hearing no verdict, leaves the new version and the record
  if (folder_) folder_->keep();
  folder_.reset();
}

Result<void> Installation::roll_back(const StepCallback& on_step) {
  if (session_) {
    auto undone = session_->roll_back();
    session_.reset();
    return undone;
  }
  if (!folder_) return make_error("The installation has already been judged");
  auto lock = take_lock(settings_.lock_file);
  if (!lock) return lock.error();
  const auto kept = kept_old_bundle(folder_->path());
  if (!kept) return make_error("The previous version is no longer there to put back", ErrorKind::NotFound);

  // From here on the old bundle goes back, whoever finishes it: this process, or the next start of the
  // program should a move fail (the folder is then left, see leave_unjudged) or the machine stop. Without
  // the mark the next start would confirm the version that did not start and remove the old one.
  HandoverRecord record = read_handover_record(folder_->path())
                              .value_or(HandoverRecord{{}, folder_identity(install_location_), folder_identity(*kept)});
  record.rolling_back = true;
  if (auto marked = write_handover_record(folder_->path(), record); !marked) return marked;
  notify(on_step, InstallStep::RollingBack);

  const fs::path aside = folder_->path() / "failed";
  if (const int err = put_back_old_bundle(settings_.ops, *kept, install_location_, aside); err != 0)
    return system::os_error(err);
  if (auto synced = sync_both_folders(install_location_, *folder_); !synced) return synced;
  // The old bundle is back and on disk: the failed one, now in the working folder, goes with it.
  discard();
  return success();
}

Result<Installation> replace_bundle(const fs::path& install_location, WorkingFolder folder, mode_t root_mode,
                                    const std::string& version, const ReplaceSettings& settings) {
  auto lock = take_lock(settings.lock_file);
  if (!lock) return lock.error();
  const ReplaceOperations& ops = settings.ops;
  const fs::path staged = folder.staged();
  const fs::path previous = folder.previous();
  root_mode &= 0755;  // nobody but the owner may change the installed program

  // Durable before visible: the whole new tree and the record of the hand-over are on disk before a
  // rename can show the new bundle. One sync of the file system waits for the files the unpacker has
  // already started writing out, and for their folders.
  if (chmod(staged.c_str(), root_mode | S_IRWXU) != 0) return system::os_error(errno);
  if (auto synced = system::sync_file_system(staged); !synced) return synced.error();
  const HandoverRecord record{version, folder_identity(staged), folder_identity(install_location)};
  if (record.old_bundle == 0) return system::os_error(ENOENT);
  if (auto written = write_handover_record(folder.path(), record); !written) return written.error();
  notify(settings.on_step, InstallStep::Durable);

  const auto old_mode = make_movable(install_location);
  int err = ops.exchange(staged, install_location);
  if (err != 0 && !system::exchange_unsupported(err)) {
    restore_mode(install_location, old_mode);
    return system::os_error(err);
  }
  if (err != 0) {
    // Two renames: the old bundle aside into the working folder, durably (a crash between the two is
    // undone by the sweep), then the new one in.
    if ((err = ops.rename(install_location, previous)) != 0) {
      restore_mode(install_location, old_mode);
      return system::os_error(err);
    }
    if (auto synced = sync_both_folders(install_location, folder); !synced) {
      if (ops.rename(previous, install_location) != 0) folder.keep();  // the sweep puts it back
      return synced.error();
    }
    notify(settings.on_step, InstallStep::MovedAside);
    if ((err = ops.rename(staged, install_location)) != 0) {
      if (ops.rename(previous, install_location) != 0) {
        folder.keep();  // the sweep puts the old bundle back
        Error failed = system::os_error(err);
        failed.message += "; the previous version was kept at " + previous.string();
        return failed;
      }
      restore_mode(install_location, old_mode);
      return system::os_error(err);
    }
  }
  if (auto synced = sync_both_folders(install_location, folder); !synced) {
    // Which bundle a crash now leaves is not known: the record tells the sweep either way.
    folder.keep();
    return synced.error();
  }
  notify(settings.on_step, InstallStep::Swapped);
  if (system::exists_no_follow(staged)) {
    // Now the old bundle. The name only helps a person who looks; the record knows it either way.
    if (ops.rename(staged, previous) == 0) (void)system::sync_entry(folder.path());
  }
  if (auto finished = finish_placed_bundle(install_location, root_mode); !finished) {
    // The new bundle is in place but not as it must be: the old one goes back (or, should that fail too,
    // stays in the working folder with the record, for the next start).
    Installation installed(install_location, std::move(folder), settings);
    (void)installed.roll_back(settings.on_step);
    return finished.error();
  }
  return Installation(install_location, std::move(folder), settings);
}

}  // namespace korvanta::updater
