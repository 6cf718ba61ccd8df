/*
 * Manages the temporary folders in which an update is prepared, and cleans up those that a killed
 * run left behind. Creating one makes a unique directory, locks it and writes a marker naming the
 * bundle it belongs to; the sweep later uses the same lock and marker to tell a folder in use from
 * an abandoned one and to put back a bundle that was moved aside. The object owns its folder and
 * deletes it on destruction unless it was told to keep it.
 */
#include "updater/working_folder.h"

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
#include "system/system_error.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTempPrefix = "korvanta-update-";
constexpr const char* kMarker = "install-location";
// A folder without its marker is either being created right now or was left by a kill in that instant;
// only the second kind is old.
constexpr auto kUnmarkedGrace = std::chrono::minutes(1);

// The leading dot hides the folder: for "Demo.app" the prefix is ".Demo.app.update-".
std::string beside_prefix(const fs::path& install_location) {
  return "." + install_location.filename().string() + ".update-";
}

// A rename works only within one file system, which is what the choice of folder depends on. If
// either path cannot be examined, the answer is false.
bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// mkdtemp in `dir`; the errno value on failure.
Result<fs::path> make_unique_dir(const fs::path& dir, const std::string& prefix, int& err) {
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    err = errno;
    return make_error(system::error_text(err));
  }
  err = 0;
  return fs::path(buffer.data());
}

// Entries can be deleted only from a directory its owner may write and search. Each subdirectory
// is opened up before the iterator's next step descends into it, and lstat keeps symbolic links
// from being followed.
void make_removable(const fs::path& root) {
  std::error_code ec;
  chmod(root.c_str(), S_IRWXU);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU)
      chmod(it->path().c_str(), st.st_mode | S_IRWXU);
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

void sweep_one(const fs::path& folder) {
  struct stat st;
  // Only real directories owned by the effective user are touched; a symbolic link with a matching
  // name is left alone.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
  auto lock = system::FileLock::try_acquire(folder);
  if (!lock) return;  // in use, or not ours to open
  const auto location = read_marker(folder);
  if (!location) {
    if (is_old(st)) remove_tree(folder);
    return;
  }
  const fs::path previous = folder / "previous";
  // Both conditions are needed. If something already stands at the install location, the old copy
  // is not wanted back and goes with the folder.
  if (exists_no_follow(previous) && !exists_no_follow(*location)) {
    // Killed between moving the old bundle aside and putting the new one in: the old one goes back.
    if (system::rename_path(previous, *location) != 0) return;  // never lose it
  }
  remove_tree(folder);
}

void sweep_dir(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) sweep_one(it->path());
  }
}

}  // namespace

fs::path system_temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return fs::path(dir);
  return fs::path("/tmp");
}

// The first attempt is the ordinary case; permissions are changed only after it fails. Errors of
// the second attempt are ignored, so the tree may still exist afterwards.
void remove_tree(const fs::path& root) {
  if (!exists_no_follow(root)) return;
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) return;
  make_removable(root);
  fs::remove_all(root, ec);
}

Result<WorkingFolder> WorkingFolder::create(const fs::path& install_location) {
  const fs::path parent = install_location.parent_path();
  const fs::path temp = system_temp_directory();
  int err = 0;
  bool on_install_fs = true;
  Result<fs::path> made = make_error("");
  // The temporary directory is preferred when it shares the bundle's file system; otherwise the
  // folder goes beside the bundle, so that the final step can still be a rename.
  if (same_file_system(temp, parent)) {
    made = make_unique_dir(temp, kTempPrefix, err);
  } else {
    made = make_unique_dir(parent, beside_prefix(install_location), err);
    if (!made && (err == EACCES || err == EPERM || err == EROFS)) {
      // Only an administrator may write beside the bundle: stage in the temporary directory.
      on_install_fs = false;
      made = make_unique_dir(temp, kTempPrefix, err);
    }
  }
  if (!made) return made.error();

  // Until the object exists, nothing else cleans up, so each failure from here on removes the
  // directory by hand.
  auto lock = system::FileLock::acquire(*made);
  if (!lock) {
    remove_tree(*made);
    return lock.error();
  }
  std::ofstream marker(*made / kMarker, std::ios::binary | std::ios::trunc);
  marker << install_location.string();
  marker.close();
  // Checked after close, because buffered text may fail to reach the disk only then.
  if (!marker) {
    const int write_err = errno ? errno : EIO;
    remove_tree(*made);
    return make_error(system::error_text(write_err));
  }
  return WorkingFolder(std::move(*made), std::move(*lock), on_install_fs);
}

WorkingFolder::WorkingFolder(WorkingFolder&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      on_install_file_system_(other.on_install_file_system_) {
  // The source must end up with an empty path, or its destructor would delete the folder the new
  // object now owns.
  other.path_.clear();
  other.lock_.reset();
}

WorkingFolder::~WorkingFolder() { remove(); }

void WorkingFolder::remove() {
  if (path_.empty()) return;
  // Deleted while the lock is still held, so that a sweep in another process does not take the
  // folder for an abandoned one.
  remove_tree(path_);
  path_.clear();
  lock_.reset();
}

// Gives up ownership without deleting: the empty path turns the destructor into a no-op, and the
// released lock lets a later sweep claim the folder.
void WorkingFolder::keep() {
  path_.clear();
  lock_.reset();
}

void sweep_working_folders(const fs::path& install_location) {
  // Folders here may belong to other bundles than this one; each is judged by the location in its
  // own marker.
  sweep_dir(system_temp_directory(), kTempPrefix);
  sweep_dir(install_location.parent_path(), beside_prefix(install_location));
}

}  // namespace korvanta::updater
