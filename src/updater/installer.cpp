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

fs::path normalised(const fs::path& location) {
  fs::path out = fs::absolute(location).lexically_normal();
  if (out.filename().empty()) out = out.parent_path();  // a trailing separator
  return out;
}

}  // namespace

Result<Installation> install_verified_archive(WorkingFolder folder, const fs::path& install_location,
                                              const InstallHooks& hooks) {
  const fs::path location = normalised(install_location);
  if (mkdir(folder.staged().c_str(), 0700) != 0) return make_error(system::error_text(errno));
  auto unpacked = unpack_archive(folder.archive(), folder.staged());
  if (!unpacked) return unpacked.error();
  fs::remove(folder.archive());  // its space is better used by what comes next
  notify(hooks.on_step, InstallStep::Unpacked);

  if (auto startable = check_startable_bundle(folder.staged()); !startable) return startable.error();
  notify(hooks.on_step, InstallStep::Checked);

  auto installed = replace_bundle(location, std::move(folder), unpacked->root_mode, hooks.privileged, hooks.ops,
                                  hooks.on_step);
  if (installed) notify(hooks.on_step, InstallStep::Finished);
  return installed;
}

Result<Installation> download_and_install_archive(const ArchiveSource& source, const fs::path& install_location,
                                                  const InstallHooks& hooks) {
  const fs::path location = normalised(install_location);
  sweep_working_folders(location);
  auto folder = WorkingFolder::create(location);
  if (!folder) return folder.error();

  auto downloaded = download_archive(source.url, source.headers, source.http, folder->archive(), hooks.on_chunk,
                                     hooks.on_finished, source.resume);
  if (!downloaded) return downloaded.error();
  notify(hooks.on_step, InstallStep::Downloaded);

  if (auto verified = verify_update_file(source.pubkey, source.signature, folder->archive(), downloaded->digest,
                                         source.announced_version);
      !verified) {
    return verified.error();
  }
  notify(hooks.on_step, InstallStep::Verified);
  return install_verified_archive(std::move(*folder), location, hooks);
}

}  // namespace korvanta::updater
