#pragma once
// An update brought as far as the step before the swap, ahead of the person's answer: the new bundle
// unpacked (or built from a patch), checked and on disk in its working folder beside the installed bundle,
// or, on the administrator path, the verified archive in the person's cache folder. The installed bundle is
// untouched. A record in the folder ("fetched-ahead") says which version it is and, once staged, what every
// file of the staged tree held, so that a later run of the program can tell whether it may still be used:
// a file changed since means staging again, never installing.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "updater/install/working_folder.h"

namespace korvanta::updater {

struct StagedUpdate {
  WorkingFolder folder;
  std::filesystem::path install_location;
  std::string version;
  mode_t root_mode = 0755;
  // The administrator path: the verified archive waits in the folder for the privileged step, which
  // unpacks it again; `signature` goes with it.
  bool for_administrator = false;
  std::string signature;
};

// A tree as its record keeps it: each path below the root with its kind, mode and content (a file's
// BLAKE2b-512, a link's target).
using TreeFingerprint = std::map<std::string, std::string>;
TreeFingerprint fingerprint_tree(const std::filesystem::path& root);

// What a fetch ahead wrote into its folder.
struct FetchAheadRecord {
  std::string version;
  bool staged = false;  // false: the download is still under way (a partial file may wait there)
  bool for_administrator = false;
  mode_t root_mode = 0755;
  std::string signature;
  TreeFingerprint tree;  // of folder.staged(), once staged (empty on the administrator path)
};

// The record, written durably. `record_staged` first puts the staged tree on disk (one sync of its file
// system) and fingerprints it.
Result<void> write_fetch_ahead_record(const std::filesystem::path& folder, const FetchAheadRecord& record);
std::optional<FetchAheadRecord> read_fetch_ahead_record(const std::filesystem::path& folder);
Result<void> record_staged(const StagedUpdate& staged);

// A folder an earlier run left, taken up by this one, with what its record says.
struct FetchedAheadLeftover {
  WorkingFolder folder;
  FetchAheadRecord record;
};

// The earlier runs' fetches ahead for the bundle at `install_location` (beside it, and in `elsewhere` for the
// administrator path): the one for `version`, when it is there and usable, is returned locked; every other
// one, and one whose staged tree changed since it was recorded (or whose record cannot be read), is removed.
// No version (nothing to offer): all of them go.
std::optional<FetchedAheadLeftover> take_fetched_ahead(const std::filesystem::path& install_location,
                                                      const std::filesystem::path& elsewhere,
                                                      const std::optional<std::string>& version);

// Whether the staged tree of a leftover is still what its record says.
bool staged_tree_unchanged(const FetchedAheadLeftover& leftover);

}  // namespace korvanta::updater
