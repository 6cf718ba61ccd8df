#include "updater/bundle_replace.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updater/admin_command.h"
#include "updater/unpack.h"

extern char** environ;

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAdminFailed = "Failed to move the new app into place";
constexpr const char* kBackupPrefix = "korvanta_update_current_app";
constexpr const char* kExtractPrefix = "korvanta_update_updated_app";

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Makes every directory below `root` writable and searchable by its owner, so that a bundle with
// read-only folders can still be removed by an unprivileged process.
void make_removable(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(it->path().c_str(), st.st_mode | S_IRWXU);
  }
}

// An exclusive flock on a directory, held for the object's lifetime. Locks taken through separate
// opens conflict also inside one process, so two flows of one instance are serialised as well.
class DirectoryLock {
 public:
  static Result<DirectoryLock> acquire(const fs::path& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(system_error_text(errno));
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        close(fd);
        return make_error(system_error_text(err));
      }
    }
    return DirectoryLock(fd);
  }
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
  }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// After a failed administrator statement: if the old bundle was left in the backup, bring it back;
// if that is impossible, keep the backup so the old bundle survives the clean-up.
void recover_after_admin_failure(const fs::path& install_location, const fs::path& old_copy,
                                 WorkingDirectory& backup, const ReplaceOperations& ops) {
  if (exists_no_follow(install_location) || !exists_no_follow(old_copy)) return;
  if (ops.rename(old_copy, install_location) != 0) backup.keep();
}

Result<void> replace_as_administrator(const fs::path& install_location, const fs::path& new_bundle,
                                      WorkingDirectory& backup, const AdminStatementRunner& admin,
                                      const ReplaceOperations& ops) {
  const fs::path old_copy = backup.path() / "current_app";
  const std::string statement = admin_statement(admin_replace_command(install_location, new_bundle, old_copy));
  Result<void> outcome = admin ? admin(statement) : Result<void>(make_error(kAdminFailed));
  // The runner's word is not enough: the new bundle must have left the extraction directory.
  if (!outcome || exists_no_follow(new_bundle) || !exists_no_follow(install_location)) {
    recover_after_admin_failure(install_location, old_copy, backup, ops);
    return make_error(kAdminFailed);
  }
  return success();
}

bool exchange_unsupported(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP; }
bool permission_denied(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

fs::path system_temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return fs::path(dir);
  return fs::path("/tmp");
}

Result<WorkingDirectory> WorkingDirectory::create(std::string_view prefix) {
  std::string pattern = (system_temp_directory() / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return make_error(system_error_text(errno));
  return WorkingDirectory(fs::path(buffer.data()));
}

WorkingDirectory::WorkingDirectory(WorkingDirectory&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {
  other.path_.clear();
}

WorkingDirectory::~WorkingDirectory() {
  if (path_.empty() || keep_) return;
  make_removable(path_);
  chmod(path_.c_str(), S_IRWXU);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<void> check_same_file_system(const fs::path& working_area, const fs::path& install_location) {
  struct stat work, bundle;
  if (stat(working_area.c_str(), &work) != 0) return make_error(system_error_text(errno));
  const fs::path parent = install_location.parent_path();
  if (stat(parent.c_str(), &bundle) != 0) return make_error(system_error_text(errno));
  if (work.st_dev != bundle.st_dev) {
    return make_error("The temporary directory " + working_area.string() + " is not on the same file system as " +
                      install_location.string() + ", so the update cannot be moved into place");
  }
  return success();
}

ReplaceOperations ReplaceOperations::system() {
  ReplaceOperations ops;
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  ops.rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  return ops;
}

Result<void> replace_bundle(const fs::path& install_location, const fs::path& new_bundle, WorkingDirectory& backup,
                            const AdminStatementRunner& admin, const ReplaceOperations& ops) {
  auto lock = DirectoryLock::acquire(install_location.parent_path());
  if (!lock) return lock.error();

  // One atomic swap: the install location is never empty, whatever happens to this process.
  int err = ops.exchange(new_bundle, install_location);
  if (err == 0) return success();
  if (permission_denied(err)) return replace_as_administrator(install_location, new_bundle, backup, admin, ops);
  if (!exchange_unsupported(err)) return make_error(system_error_text(err));

  const fs::path old_copy = backup.path() / "current_app";
  err = ops.rename(install_location, old_copy);
  if (permission_denied(err)) return replace_as_administrator(install_location, new_bundle, backup, admin, ops);
  if (err != 0) return make_error(system_error_text(err));

  std::error_code ec;
  if (exists_no_follow(install_location)) {
    // Something appeared at the install location in between; it is not ours to keep.
    fs::remove_all(install_location, ec);
    if (ec) {
      backup.keep();
      return make_error(system_error_text(ec.value()) + "; the previous version was kept at " + old_copy.string());
    }
  }

  err = ops.rename(new_bundle, install_location);
  if (err != 0) {
    if (ops.rename(old_copy, install_location) != 0) {
      backup.keep();
      return make_error(system_error_text(err) + "; the previous version was kept at " + old_copy.string());
    }
    return make_error(system_error_text(err));
  }
  return success();
}

void touch_path(const fs::path& path) {
  const std::string file = path.string();
  char* argv[] = {const_cast<char*>("touch"), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "touch", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<void> install_update(std::string_view archive, const fs::path& install_location,
                            const AdminStatementRunner& admin, const ReplaceOperations& ops) {
  fs::path location = fs::absolute(install_location).lexically_normal();
  if (location.filename().empty()) location = location.parent_path();  // a trailing separator
  if (auto same = check_same_file_system(system_temp_directory(), location); !same) return same;

  auto backup = WorkingDirectory::create(kBackupPrefix);
  if (!backup) return backup.error();
  auto extraction = WorkingDirectory::create(kExtractPrefix);
  if (!extraction) return extraction.error();

  if (auto unpacked = unpack_archive(archive, extraction->path()); !unpacked) return unpacked;
  if (auto replaced = replace_bundle(location, extraction->path(), *backup, admin, ops); !replaced) return replaced;
  touch_path(location);
  return success();
}

}  // namespace korvanta::updater
