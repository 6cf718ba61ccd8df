#include "updater/install/working_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/directory_swap.h"
#include "system/durability.h"
#include "system/file_status.h"
#include "system/system_error.h"
#include "updater/install/bundle_moves.h"
#include "updater/install/handover_record.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTempPrefix = "korvanta-update-";
constexpr const char* kFetchAheadRecord = "fetched-ahead";  // staged_update.cpp writes it
constexpr const char* kMarker = "install-location";
// A folder in the temporary directory without its marker was left by a crash while it was being made
// (the marker is on disk before anything else is put there); it is removed once it is a minute old.
constexpr auto kUnmarkedGrace = std::chrono::minutes(1);

std::string beside_prefix(const fs::path& install_location) {
  return "." + install_location.filename().string() + ".update-";
}

// mkdtemp in `dir`; the errno value on failure.
Result<fs::path> make_unique_dir(const fs::path& dir, const std::string& prefix, int& err) {
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    err = errno;
    return system::os_error(err);
  }
  err = 0;
  return fs::path(buffer.data());
}

void make_removable(const fs::path& root) {
  std::error_code ec;
  // Best effort: a folder that stays read-only only makes the removal that follows fail, which is
  // reported by leaving the folder for the next sweep.
  (void)chmod(root.c_str(), S_IRWXU);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU)
      (void)chmod(it->path().c_str(), st.st_mode | S_IRWXU);
  }
}

std::optional<fs::path> read_marker(const fs::path& folder) {
  std::ifstream in(folder / kMarker);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

bool is_old(const struct stat& st) {
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - modified > kUnmarkedGrace;
}

// What a fetch ahead left: its record, and no hand-over (staged_update.h names the file).
bool fetched_ahead(const fs::path& folder) {
  return system::exists_no_follow(folder / kFetchAheadRecord) && !read_handover_record(folder);
}

using Settled = std::function<void(std::string_view what, const fs::path& folder)>;

void settle_one(const fs::path& folder, const fs::path& install_location, bool beside, bool keep_ahead,
                const Settled& settled) {
  auto tell = [&](std::string_view what) {
    if (settled) settled(what, folder);
  };
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
  auto lock = system::FileLock::try_acquire(folder);
  if (!lock) return;  // in use, or not ours to open

  // A folder beside the bundle serves that bundle whatever its marker says; one in the temporary
  // directory says by its marker which bundle it served.
  if (!beside) {
    const auto marked = read_marker(folder);
    if (!marked) {
      if (!system::exists_no_follow(folder / "previous") && is_old(st)) remove_tree(folder);
      return;
    }
    if (*marked != install_location) return;  // another copy of the program, elsewhere
  }

  if (keep_ahead && fetched_ahead(folder)) return;  // decided once the update check has answered
  const auto record = read_handover_record(folder);
  if (!system::exists_no_follow(install_location)) {
    // A crash between moving the old bundle aside and putting the new one in (or, in a roll-back, the
    // failed one out and the old one back): the old one goes back.
    const auto old_bundle = kept_old_bundle(folder);
    if (!old_bundle || system::rename_path(*old_bundle, install_location) != 0) return;  // never lose it
    if (!system::sync_entry(install_location.parent_path())) return;
    tell("old bundle put back after an interrupted swap");
  } else if (record && record->rolling_back) {
    // A roll-back that did not finish: a move failed, or the process or the machine stopped. The old
    // bundle goes back, even when the caller is the version that did not start and runs after all.
    if (folder_identity(install_location) != record->old_bundle) {
      const auto old_bundle = kept_old_bundle(folder);
      if (!old_bundle) return;  // not known which one it is: never lose it
      if (put_back_old_bundle(ReplaceOperations::system(), *old_bundle, install_location, folder / "failed") != 0)
        return;
      if (!system::sync_entry(install_location.parent_path())) return;
      tell("old bundle put back after an unfinished roll-back");
    }
  } else if (record && folder_identity(install_location) == record->new_bundle) {
    // The new version runs: the hand-over is confirmed, and the old bundle is no longer needed.
    if (!remove_handover_record(folder)) return;
    tell("hand-over confirmed");
  }
  remove_tree(folder);
}

std::vector<fs::path> folders_in(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) out.push_back(it->path());
  }
  return out;
}

void settle_dir(const fs::path& dir, const std::string& prefix, const fs::path& install_location, bool beside,
                bool keep_ahead = false, const Settled& settled = {}) {
  for (const auto& folder : folders_in(dir, prefix)) settle_one(folder, install_location, beside, keep_ahead, settled);
}

}  // namespace

fs::path system_temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return fs::path(dir);
  return fs::path("/tmp");
}

void remove_tree(const fs::path& root) {
  if (!system::exists_no_follow(root)) return;
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) return;
  make_removable(root);
  fs::remove_all(root, ec);  // what still stays is left for the next sweep
}

Result<WorkingFolder> WorkingFolder::make(const fs::path& install_location, bool beside_only,
                                          const fs::path& elsewhere) {
  const fs::path parent = install_location.parent_path();
  int err = 0;
  bool on_install_fs = true;
  auto made = make_unique_dir(parent, beside_prefix(install_location), err);
  if (!made && !beside_only && (err == EACCES || err == EPERM || err == EROFS)) {
    // Only an administrator may write beside the bundle: download into the temporary directory.
    on_install_fs = false;
    if (!elsewhere.empty()) {
      std::error_code ec;
      fs::create_directories(elsewhere, ec);  // the folder's own creation tells what is wrong
      (void)chmod(elsewhere.c_str(), S_IRWXU);
    }
    made = make_unique_dir(elsewhere.empty() ? system_temp_directory() : elsewhere, kTempPrefix, err);
  }
  if (!made) return made.error();

  // A folder only this user can open, made a moment ago: nobody else can hold its lock.
  auto lock = system::FileLock::try_acquire(*made);
  if (!lock) {
    remove_tree(*made);
    return lock.error();
  }
  // The marker, then the folder's own entry, on disk before anything else goes in.
  auto marked = system::write_file_durably(*made / kMarker, install_location.string());
  if (marked) marked = system::sync_entry(made->parent_path());
  if (!marked) {
    remove_tree(*made);
    return marked.error();
  }
  return WorkingFolder(std::move(*made), std::move(*lock), on_install_fs);
}

Result<WorkingFolder> WorkingFolder::create(const fs::path& install_location) {
  return make(install_location, false, {});
}

Result<WorkingFolder> WorkingFolder::create(const fs::path& install_location, const fs::path& elsewhere) {
  return make(install_location, false, elsewhere);
}

Result<WorkingFolder> WorkingFolder::create_beside(const fs::path& install_location) {
  return make(install_location, true, {});
}

std::optional<WorkingFolder> WorkingFolder::adopt(const fs::path& folder, bool on_install_file_system) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
  auto lock = system::FileLock::try_acquire(folder);
  if (!lock) return std::nullopt;
  return WorkingFolder(folder, std::move(*lock), on_install_file_system);
}

WorkingFolder::WorkingFolder(WorkingFolder&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      on_install_file_system_(other.on_install_file_system_) {
  other.path_.clear();
  other.lock_.reset();
}

WorkingFolder::~WorkingFolder() { remove(); }

void WorkingFolder::remove() {
  if (path_.empty()) return;
  remove_tree(path_);
  path_.clear();
  lock_.reset();
}

void WorkingFolder::keep() {
  path_.clear();
  lock_.reset();
}

void settle_working_folders_beside(const fs::path& install_location) {
  settle_dir(install_location.parent_path(), beside_prefix(install_location), install_location, true);
}

void settle_working_folders(const fs::path& install_location, const SettleOptions& options) {
  settle_dir(install_location.parent_path(), beside_prefix(install_location), install_location, true,
             options.keep_fetched_ahead, options.on_settled);
  settle_dir(system_temp_directory(), kTempPrefix, install_location, false, false, options.on_settled);
  if (!options.elsewhere.empty())
    settle_dir(options.elsewhere, kTempPrefix, install_location, false, options.keep_fetched_ahead,
               options.on_settled);
}

std::vector<std::pair<fs::path, bool>> fetched_ahead_folders(const fs::path& install_location,
                                                             const fs::path& elsewhere) {
  std::vector<std::pair<fs::path, bool>> out;
  for (const auto& folder : folders_in(install_location.parent_path(), beside_prefix(install_location)))
    if (fetched_ahead(folder)) out.emplace_back(folder, true);
  if (!elsewhere.empty()) {
    for (const auto& folder : folders_in(elsewhere, kTempPrefix))
      if (fetched_ahead(folder) && read_marker(folder) == install_location) out.emplace_back(folder, false);
  }
  return out;
}

}  // namespace korvanta::updater
