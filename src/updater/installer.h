#pragma once
// One whole installation: clean up after interrupted ones, download the archive into a working folder,
// verify it, unpack it, check that the new bundle could start, and put it in place. Nothing of the
// archive is parsed before its signature holds, and the installed bundle is not touched before the new
// one is complete.

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "updater/archive_download.h"
#include "updater/bundle_replace.h"
#include "updater/http_client.h"
#include "updater/install_step.h"
#include "updater/working_folder.h"

namespace korvanta::updater {

// What to download, and what it must be signed with.
struct ArchiveSource {
  std::string url;
  HeaderList headers;
  HttpOptions http;
  std::string pubkey;             // base64 of the minisign public key file
  std::string signature;          // base64 of the minisign signature file
  std::string announced_version;  // the signed version must be this one
  ResumeOptions resume;
};

struct InstallHooks {
  ChunkCallback on_chunk;
  std::function<void()> on_finished;
  StepCallback on_step;
  PrivilegedRunner privileged;
  ReplaceOperations ops = ReplaceOperations::system();
};

Result<Installation> download_and_install_archive(const ArchiveSource& source,
                                                  const std::filesystem::path& install_location,
                                                  const InstallHooks& hooks);

// The second half: the verified archive waits in `folder.archive()`; unpack, check and put in place.
Result<Installation> install_verified_archive(WorkingFolder folder, const std::filesystem::path& install_location,
                                              const InstallHooks& hooks);

}  // namespace korvanta::updater
