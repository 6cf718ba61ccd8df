#include "updater/install/installer.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/semver.h"
#include "system/system_error.h"
#include "updater/install/bundle_replace.h"
#include "updater/stage/bundle_info.h"
#include "updater/fetch/minisign.h"
#include "updater/stage/patch_apply.h"
#include "updater/stage/unpack.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

// A download as one step of the log, with its bytes and where they came from.
Result<DownloadedArchive> logged_download(std::string_view what, const std::string& url, const ArchiveSource& source,
                                          const fs::path& file, const SizeBounds& size, const InstallHooks& hooks,
                                          DownloadControl control) {
  auto step = hooks.log.step(std::string("download-") + std::string(what));
  const UpdateLog& log = hooks.log;
  control.on_retry = [&log, &url](std::uint64_t from, const Error& why) { log.resumed(url, from, why); };
  auto downloaded = download_archive(url, source.headers, source.http, file, hooks.on_chunk, hooks.on_finished, size,
                                     source.resume, control);
  step.ended_with(downloaded);
  if (downloaded) hooks.log.fetched(what, downloaded->size, url);
  return downloaded;
}

fs::path normalised(const fs::path& location) {
  fs::path out = fs::absolute(location).lexically_normal();
  if (out.filename().empty()) out = out.parent_path();  // a trailing separator
  return out;
}

// The installed program's executable, which runs the privileged step.
Result<fs::path> installed_executable(const fs::path& install_location) {
  auto info = read_bundle_info(install_location);
  if (!info) return info.error();
  if (!info->executable || info->executable->empty() || info->executable->find('/') != std::string::npos)
    return make_error("The installed bundle names no executable in its Contents/Info.plist", ErrorKind::NotFound);
  return install_location / "Contents" / "MacOS" / *info->executable;
}

Result<Installation> install_as_administrator(WorkingFolder folder, const fs::path& install_location,
                                              const std::string& signature, const InstallHooks& hooks) {
  auto executable = installed_executable(install_location);
  if (!executable) return executable.error();
  // What the step reports is logged here, by this user's process: the step, as root, writes nothing into
  // this user's folders.
  auto step = hooks.log.step("administrator-step");
  const UpdateLog& log = hooks.log;
  const StepCallback reported = [&log, &hooks](InstallStep reached) {
    log.administrator_step(step_name(reached));
    notify(hooks.on_step, reached);
  };
  auto session = PrivilegedSession::install(hooks.privileged, *executable, signature, folder.archive(), reported);
  folder.remove();  // the download: the privileged step has its own copy
  step.ended_with(session);
  if (!session) return session.error();
  notify(hooks.on_step, InstallStep::Finished);
  return Installation(install_location, std::move(*session));
}

// The staged bundle, checked, in the installed one's place.
Result<Installation> put_in_place(WorkingFolder folder, const fs::path& location, mode_t root_mode,
                                  const std::string& version, const InstallHooks& hooks) {
  ReplaceSettings settings;
  settings.lock_file = hooks.lock_file;
  settings.ops = hooks.ops;
  settings.on_step = hooks.on_step;
  auto step = hooks.log.step("replace");
  auto installed = replace_bundle(location, std::move(folder), root_mode, version, settings);
  step.ended_with(installed);
  if (installed) notify(hooks.on_step, InstallStep::Finished);
  return installed;
}

// The field of a trusted comment that begins with `name`, without it.
std::optional<std::string> comment_field(std::string_view comment, std::string_view name) {
  std::size_t start = 0;
  while (start <= comment.size()) {
    const std::size_t tab = comment.find('\t', start);
    const std::string_view field = comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.substr(0, name.size()) == name) return std::string(field.substr(name.size()));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return std::nullopt;
}

// The patch's own checks beyond the archive's: its trusted comment, when it names the release the patch
// starts from, names the installed one.
Result<void> check_patch_origin(std::string_view signature_base64, const std::string& installed) {
  auto text = decode_base64_text(signature_base64);
  if (!text) return text.error();
  auto signature = parse_signature(*text);
  if (!signature) return signature.error();
  const auto from = comment_field(signature->trusted_comment, "from:");
  if (from && strip_leading_v(*from) != strip_leading_v(installed))
    return make_error("The update patch was signed as one from " + *from + ", but " + installed + " is installed",
                      ErrorKind::Verification);
  return success();
}

// The new bundle staged from the installed one and the patch: downloaded into the working folder,
// verified, applied, checked. On failure the folder holds neither the patch nor anything staged.
Result<mode_t> stage_from_patch(const ArchiveSource& source, const PatchSource& patch, WorkingFolder& folder,
                                const fs::path& location, const InstallHooks& hooks, const DownloadControl& control) {
  const fs::path file = folder.path() / "patch";
  auto staged = [&]() -> Result<mode_t> {
    auto downloaded = logged_download("patch", patch.url, source, file, {patch.size, source.size.most}, hooks,
                                      control);
    if (!downloaded) return downloaded.error();
    notify(hooks.on_step, InstallStep::Downloaded);
    auto verify = hooks.log.step("verify-patch");
    if (auto verified = verify_update_file(source.pubkey, patch.signature, file, downloaded->digest,
                                           source.announced_version);
        !verified) {
      return verify.failed(as_kind(verified.error(), ErrorKind::Verification));
    }
    if (auto origin = check_patch_origin(patch.signature, patch.from_version); !origin)
      return verify.failed(origin.error());
    verify.ended();
    notify(hooks.on_step, InstallStep::Verified);
    if (mkdir(folder.staged().c_str(), 0700) != 0) return system::os_error(errno);
    auto apply = hooks.log.step("apply-patch");
    auto built = apply_patch(file, location, folder.staged(), {patch.from_version, source.announced_version});
    apply.ended_with(built);
    if (!built) return built.error();
    (void)unlink(file.c_str());
    notify(hooks.on_step, InstallStep::Unpacked);
    auto check = hooks.log.step("check-bundle");
    if (auto checked = check_new_bundle(folder.staged(), {source.announced_version, source.identifier}); !checked)
      return check.failed(checked.error());
    check.ended();
    notify(hooks.on_step, InstallStep::Checked);
    return built->root_mode;
  }();
  // A download that was stopped keeps its bytes for the next run; any other failure leaves nothing.
  if (!staged && staged.error().kind != ErrorKind::Cancelled) {
    (void)unlink(file.c_str());
    (void)unlink(validator_file(file).c_str());
    remove_tree(folder.staged());
  }
  return staged;
}

}  // namespace

Result<mode_t> stage_archive(const WorkingFolder& folder, const ExpectedBundle& expected, const StepCallback& on_step) {
  if (mkdir(folder.staged().c_str(), 0700) != 0) return system::os_error(errno);
  auto unpacked = unpack_archive(folder.archive(), folder.staged());
  if (!unpacked) return unpacked.error();
  // Its space is better used by what comes next; should it stay, the folder's removal takes it.
  (void)unlink(folder.archive().c_str());
  notify(on_step, InstallStep::Unpacked);
  if (auto checked = check_new_bundle(folder.staged(), expected); !checked) return checked.error();
  return unpacked->root_mode;
}

// stage_archive with unpacking, then the new bundle's checks, as two steps of the log (stage_archive is
// root's too, and logs nothing itself).
static Result<mode_t> logged_stage(const WorkingFolder& folder, const ExpectedBundle& expected,
                                   const InstallHooks& hooks) {
  std::optional<UpdateLog::Step> unpack(hooks.log.step("unpack"));
  std::optional<UpdateLog::Step> check;
  auto root_mode = stage_archive(folder, expected, [&](InstallStep reached) {
    if (reached == InstallStep::Unpacked) {
      unpack->ended();
      check.emplace(hooks.log.step("check-bundle"));
    }
    notify(hooks.on_step, reached);
  });
  UpdateLog::Step& last = check ? *check : *unpack;
  if (!root_mode) return last.failed(root_mode.error());
  last.ended();
  return root_mode;
}

Result<Installation> install_verified_archive(WorkingFolder folder, const fs::path& install_location,
                                              const ExpectedBundle& expected, const InstallHooks& hooks) {
  const fs::path location = normalised(install_location);
  auto root_mode = logged_stage(folder, expected, hooks);
  if (!root_mode) return root_mode.error();
  notify(hooks.on_step, InstallStep::Checked);
  return put_in_place(std::move(folder), location, *root_mode, expected.version, hooks);
}

Result<StagedUpdate> stage_update(const ArchiveSource& source, const fs::path& install_location,
                                  const InstallHooks& hooks, StageOptions options) {
  const fs::path location = normalised(install_location);
  Result<WorkingFolder> folder = options.folder ? Result<WorkingFolder>(std::move(*options.folder))
                                                : WorkingFolder::create(location, options.elsewhere);
  if (!folder) return folder.error();
  if (auto room = check_free_space(space_for_installation(location, source.size.announced, *folder), hooks.free_space);
      !room)
    return room.error();
  DownloadControl control;
  control.across_runs = options.ahead;
  control.stopped = options.stopped;
  // A fetch ahead that was stopped (the program ends) leaves its folder for the next run to continue.
  auto stopped = [&](const Error& error) {
    if (options.ahead && error.kind == ErrorKind::Cancelled) folder->keep();
    return error;
  };
  auto staged = [&](mode_t root_mode, bool for_administrator) {
    return StagedUpdate{std::move(*folder), location, source.announced_version, root_mode, for_administrator,
                        source.signature};
  };
  if (options.ahead) {
    // The version first, so that the next run knows what the partial download is for.
    FetchAheadRecord record;
    record.version = source.announced_version;
    record.for_administrator = !folder->on_install_file_system();
    if (auto written = write_fetch_ahead_record(folder->path(), record); !written) return written.error();
  }

  // The patch first, where this user installs: the administrator path takes the full archive.
  if (source.patch && folder->on_install_file_system()) {
    auto built = stage_from_patch(source, *source.patch, *folder, location, hooks, control);
    if (built) return staged(*built, false);
    if (built.error().kind == ErrorKind::Cancelled) return stopped(built.error());
    hooks.log.fell_back_to_archive(built.error());
  }

  auto downloaded = logged_download("archive", source.url, source, folder->archive(), source.size, hooks, control);
  if (!downloaded) return stopped(downloaded.error());
  notify(hooks.on_step, InstallStep::Downloaded);

  // Verified here too, on either path: a person is never asked for a password for an archive that does
  // not hold.
  auto verify = hooks.log.step("verify");
  if (auto verified = verify_update_file(source.pubkey, source.signature, folder->archive(), downloaded->digest,
                                         source.announced_version);
      !verified) {
    return verify.failed(as_kind(verified.error(), ErrorKind::Verification));
  }
  verify.ended();
  notify(hooks.on_step, InstallStep::Verified);
  if (!folder->on_install_file_system()) return staged(0755, true);

  auto root_mode = logged_stage(*folder, {source.announced_version, source.identifier}, hooks);
  if (!root_mode) return root_mode.error();
  notify(hooks.on_step, InstallStep::Checked);
  return staged(*root_mode, false);
}

Result<Installation> install_staged(StagedUpdate staged, const InstallHooks& hooks) {
  if (staged.for_administrator)
    return install_as_administrator(std::move(staged.folder), staged.install_location, staged.signature, hooks);
  return put_in_place(std::move(staged.folder), staged.install_location, staged.root_mode, staged.version, hooks);
}

Result<Installation> download_and_install_archive(const ArchiveSource& source, const fs::path& install_location,
                                                  const InstallHooks& hooks) {
  settle_working_folders(normalised(install_location));
  auto staged = stage_update(source, install_location, hooks);
  if (!staged) return staged.error();
  return install_staged(std::move(*staged), hooks);
}

}  // namespace korvanta::updater
