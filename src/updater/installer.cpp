/*
 * Takes an update from download to installed bundle: a working folder receives the archive, the
 * signature is verified, and then either a privileged session or this process itself finishes the
 * work. The folder is moved from call to call, so a call that returns early destroys it, and its
 * destructor deletes the contents. Progress goes out through the step callback.
 */
#include "updater/installer.h"

#include <sys/stat.h>

#include <cerrno>

#include "system/system_error.h"
#include "updater/bundle_info.h"
#include "updater/minisign.h"
#include "updater/unpack.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

void notify(const StepCallback& on_step, InstallStep step) {
  if (on_step) on_step(step);
}

// Working folders are named after the location's last component, and their markers are compared
// with the path, so it needs one spelling. "/Applications/./X.app/" becomes
// "/Applications/X.app/", whose filename is empty, then "/Applications/X.app". Symbolic links stay
// unresolved.
fs::path normalised(const fs::path& location) {
  fs::path out = fs::absolute(location).lexically_normal();
  if (out.filename().empty()) out = out.parent_path();  // a trailing separator
  return out;
}

// The installed program's executable, which runs the privileged step.
Result<fs::path> installed_executable(const fs::path& install_location) {
  auto info = read_bundle_info(install_location);
  if (!info) return info.error();
  // A slash is refused because the path joined below could then leave Contents/MacOS; an absolute
  // name would even replace the whole path.
  if (!info->executable || info->executable->empty() || info->executable->find('/') != std::string::npos)
    return make_error("The installed bundle names no executable in its Contents/Info.plist", ErrorKind::NotFound);
  return install_location / "Contents" / "MacOS" / *info->executable;
}

Result<Installation> install_as_administrator(WorkingFolder folder, const fs::path& install_location,
                                              const std::string& signature, const InstallHooks& hooks) {
  auto executable = installed_executable(install_location);
  if (!executable) return executable.error();
  auto session = PrivilegedSession::install(hooks.privileged, *executable, signature, folder.archive(), hooks.on_step);
  folder.remove();  // the download: the privileged step has its own copy
  if (!session) return session.error();
  notify(hooks.on_step, InstallStep::Finished);
  return Installation(install_location, std::move(*session));
}

}  // namespace

Result<Installation> install_verified_archive(WorkingFolder folder, const fs::path& install_location,
                                              const std::string& version, const InstallHooks& hooks) {
  const fs::path location = normalised(install_location);
  // Fails with EEXIST when a staged tree is already there, so the archive is never unpacked over
  // an older one.
  if (mkdir(folder.staged().c_str(), 0700) != 0) return system::os_error(errno);
  auto unpacked = unpack_archive(folder.archive(), folder.staged());
  if (!unpacked) return unpacked.error();
  // Its space is better used by what comes next; should it stay, the folder's removal takes it.
  (void)unlink(folder.archive().c_str());
  notify(hooks.on_step, InstallStep::Unpacked);

  if (auto startable = check_startable_bundle(folder.staged()); !startable) return startable.error();
  notify(hooks.on_step, InstallStep::Checked);

  ReplaceSettings settings;
  settings.lock_file = hooks.lock_file;
  settings.ops = hooks.ops;
  settings.on_step = hooks.on_step;
  auto installed = replace_bundle(location, std::move(folder), unpacked->root_mode, version, settings);
  if (installed) notify(hooks.on_step, InstallStep::Finished);
  return installed;
}

Result<Installation> download_and_install_archive(const ArchiveSource& source, const fs::path& install_location,
                                                  const InstallHooks& hooks) {
  const fs::path location = normalised(install_location);
  // Runs first so that an old bundle stranded by an interrupted swap is back in place before a new
  // installation starts. With the default options, unheld fetch-ahead folders are not spared.
  settle_working_folders(location);
  auto folder = WorkingFolder::create(location);
  if (!folder) return folder.error();

  auto downloaded = download_archive(source.url, source.headers, source.http, folder->archive(), hooks.on_chunk,
                                     hooks.on_finished, source.resume);
  if (!downloaded) return downloaded.error();
  notify(hooks.on_step, InstallStep::Downloaded);

  // Verified here too, on either path: a person is never asked for a password for an archive that does
  // not hold.
  if (auto verified = verify_update_file(source.pubkey, source.signature, folder->archive(), downloaded->digest,
                                         source.announced_version);
      !verified) {
    // The message is kept but the kind becomes Verification, so a caller can tell this failure
    // from a failed download.
    return make_error(verified.error().message, ErrorKind::Verification);
  }
  notify(hooks.on_step, InstallStep::Verified);
  // False when making the folder beside the bundle failed with EACCES, EPERM or EROFS, so this
  // process cannot do the swap there itself.
  if (!folder->on_install_file_system())
    return install_as_administrator(std::move(*folder), location, source.signature, hooks);
  return install_verified_archive(std::move(*folder), location, source.announced_version, hooks);
}

}  // namespace korvanta::updater
