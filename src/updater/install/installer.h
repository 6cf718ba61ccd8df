#pragma once
// One whole installation: clean up after interrupted ones, download the archive into a working folder,
// verify it, unpack it, check that the new bundle could start, and put it in place. Nothing of the
// archive is parsed before its signature holds, and the installed bundle is not touched before the new
// one is complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "system/disk_space.h"
#include "updater/fetch/archive_download.h"
#include "updater/stage/bundle_info.h"
#include "updater/install/installation.h"
#include "updater/fetch/http_client.h"
#include "updater/install/install_step.h"
#include "updater/privileged/session.h"
#include "updater/install/space_check.h"
#include "updater/install/staged_update.h"
#include "updater/install/working_folder.h"
#include "updater/update_log.h"

namespace korvanta::updater {

// A patch from the installed release (patch_apply.h), signed with the same key as the archive; its trusted
// comment names the release it makes ("version:") and may name the one it starts from ("from:").
struct PatchSource {
  std::string url;
  std::string signature;     // base64 of the minisign signature file
  std::string from_version;  // the installed release
  std::optional<std::uint64_t> size;  // as announced: bounds its download like the archive's
};

// What to download, what it must be signed with, and what the bundle in it must say about itself.
struct ArchiveSource {
  std::string url;
  HeaderList headers;
  HttpOptions http;
  std::string pubkey;             // base64 of the minisign public key file
  std::string signature;          // base64 of the minisign signature file
  std::string announced_version;  // the signed version, and the new bundle's, must be this one
  std::string identifier;         // the running program's CFBundleIdentifier: the new bundle's must be this one
  SizeBounds size;                // the announced size and the build's limit
  ResumeOptions resume;
  // Tried first on this user's own path; any failure of it falls back to the archive above.
  std::optional<PatchSource> patch;
};

struct InstallHooks {
  ChunkCallback on_chunk;
  std::function<void()> on_finished;
  StepCallback on_step;
  // The administrator prompt, for a bundle whose folder this user may not write.
  PrivilegedStarter privileged;
  // A lock file of this user's own, in the program's data folder (ReplaceSettings::lock_file).
  std::filesystem::path lock_file;
  ReplaceOperations ops = ReplaceOperations::system();
  FreeSpaceProbe free_space = system::free_space;
  // Each step's start and end, the downloads, a fall-back from the patch, what the administrator's step
  // reports.
  UpdateLog log;
};

// Where and how an update is staged.
struct StageOptions {
  // A folder an earlier run of a fetch ahead left for this version (its partial download is continued);
  // none: a new one.
  std::optional<WorkingFolder> folder;
  // The administrator path's folder for the archive in place of the temporary directory (a fetch ahead:
  // the person's cache folder); empty: the temporary directory.
  std::filesystem::path elsewhere;
  // Ahead of the person's answer: the download is kept across runs (DownloadControl::across_runs), a record
  // says what it is (staged_update.h), and the staged tree is put on disk and fingerprinted.
  bool ahead = false;
  // Asked at every piece of a download: true stops it (DownloadControl::stopped).
  std::function<bool()> stopped;
};

// Everything of an installation up to the swap: room on disk, the patch or the archive downloaded and
// verified, unpacked or built, checked; on the administrator path the verified archive. The installed
// bundle is untouched. Does not settle earlier folders.
Result<StagedUpdate> stage_update(const ArchiveSource& source, const std::filesystem::path& install_location,
                                  const InstallHooks& hooks, StageOptions options = {});

// The rest: the staged bundle put in place, or the archive handed to the privileged step.
Result<Installation> install_staged(StagedUpdate staged, const InstallHooks& hooks);

// Finishes or cleans up what earlier installations left (settle_working_folders), checks that the disk has
// room for it (space_for_installation, with the announced size), then downloads,
// verifies and installs: from the patch when there is one and this user installs, falling back to the
// archive in the same installation when anything about the patch fails (its download, its signature, an
// installed file that is not as released, a result that does not check). The new bundle, unpacked or
// built, must be the announced version of this program and startable here (check_new_bundle) before
// anything is swapped. Where this user may write beside the bundle, the installation is this process's
// own; otherwise the verified archive goes to the privileged step behind the administrator prompt, which
// makes the same check.
Result<Installation> download_and_install_archive(const ArchiveSource& source,
                                                  const std::filesystem::path& install_location,
                                                  const InstallHooks& hooks);

// The staging both installing processes share (this user's, the privileged step): the verified archive in
// `folder.archive()` unpacked into `folder.staged()`, the archive removed, and the staged bundle checked to
// be `expected` and startable here. Tells `on_step` of Unpacked; the caller tells of Checked once it has
// done its own part. The new bundle's root mode, for when it is in place.
Result<mode_t> stage_archive(const WorkingFolder& folder, const ExpectedBundle& expected, const StepCallback& on_step);

// The second half on this user's own path: the verified archive waits in `folder.archive()`; unpack,
// check that the bundle is `expected` and could start, and put it in place. `expected.version` is also the
// hand-over record's.
Result<Installation> install_verified_archive(WorkingFolder folder, const std::filesystem::path& install_location,
                                              const ExpectedBundle& expected, const InstallHooks& hooks);

}  // namespace korvanta::updater
