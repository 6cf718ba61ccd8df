/*
 * Builds the new bundle in the destination folder from the installed one and a patch file.
 * apply_patch maps the patch, compares its versions and feeds its entries to Builder in their
 * order. Folders and links are made at once, while files are queued and then made by up to two
 * threads; folder modes and the check of the links come last, when the tree is complete. Old and
 * new bytes are held against the hashes in the patch, and a mismatch fails the whole patch.
 */
#include "updater/stage/patch_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <set>
#include <vector>

#include "config/semver.h"
#include "delta/patch_format.h"
#include "system/durability.h"
#include "system/file_io.h"
#include "system/memory_map.h"
#include "system/open_beneath.h"
#include "system/system_error.h"
#include "system/unique_fd.h"
#include "updater/stage/bundle_paths.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using delta::EntryKind;
using delta::PatchEntry;
using system::MemoryMap;
using system::UniqueFd;

constexpr std::size_t kCopyBuffer = 1 << 20;

// Keeps empty parts: Contents/MacOS gives two parts, a//b three with an empty one between.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Error not_as_released(const std::string& path) {
  return make_error("The installed bundle's " + path + " is not as it was released", ErrorKind::Verification);
}

// Opens an old file below the bundle's folder, following no symbolic link.
Result<UniqueFd> open_old(int root, const std::string& path) {
  UniqueFd fd(system::open_beneath(root, path));
  if (!fd) return not_as_released(path);
  return fd;
}

// A versions' match: as Semantic Versions when both read as one, otherwise as the same text.
bool same_version(const std::string& a, const std::string& b) {
  // When either does not parse, the texts are compared untouched, so there a leading v makes a
  // difference.
  auto va = SemVer::parse(strip_leading_v(a));
  auto vb = SemVer::parse(strip_leading_v(b));
  if (va && vb) return *va == *vb;
  return a == b;
}

// Collects and makes the entries of one patch. Calls go in one order: add for each entry,
// build_files, then finish. The descriptor of the old bundle is borrowed and must stay open
// throughout.
class Builder {
 public:
  Builder(int old_root, const fs::path& old_bundle, const fs::path& root)
      : old_root_(old_root), old_bundle_(old_bundle), root_(root) {}

  Result<void> add(const PatchEntry& e) {
    if (!paths_.insert(e.path).second) return delta::damaged(e.path + " comes twice");
    const std::string parent = parent_of(e.path);
    // Every folder on the way is one this patch made: nothing it writes can pass through a link.
    if (!parent.empty() && !folders_.count(parent))
      return delta::damaged(e.path + " comes before its folder, or its folder is not one");
    const fs::path target = root_ / e.path;
    // For example, 04775 becomes 0755.
    const mode_t mode = e.mode & kInstalledModeMask;
    switch (e.kind) {
      case EntryKind::Folder:
        // Made with 0700 so that it can be filled; its own mode waits in folder_times_ for finish.
        if (mkdir(target.c_str(), 0700) != 0) return system::os_error(errno);
        folders_.insert(e.path);
        folder_times_.push_back({target, mode, e.mtime});
        return success();
      case EntryKind::Link:
        // Judged from its text alone here, since what it points at may come later in the patch;
        // finish resolves it on the disk.
        if (!link_target_stays_inside(components(e.path), e.link_target))
          return delta::damaged(e.path + " is a link whose target lies outside the bundle");
        if (symlink(e.link_target.c_str(), target.c_str()) != 0) return system::os_error(errno);
        links_.emplace_back(target, e.path);
        return success();
      case EntryKind::Unchanged:
      case EntryKind::Patched:
      case EntryKind::New:
        files_.push_back(e);
        return success();
    }
    return delta::damaged(e.path + " is of an unknown kind");
  }

  // The files, once every folder is there: by two threads (reading and hashing old files is most of the
  // work), one patched file at a time (each holds its old and new bytes in memory).
  Result<void> build_files(MemoryMap& mapping) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::optional<Error> failure;
    auto work = [&] {
      std::string buffer(kCopyBuffer, '\0');
      // The shared counter gives each index to one thread. After a failure no new file is started,
      // but one the other thread is making is still finished.
      for (std::size_t i = next++; i < files_.size() && !failed; i = next++) {
        const PatchEntry& e = files_[i];
        auto made = make_file(e, buffer);
        mapping.drop(e.data);
        if (!made) {
          std::lock_guard lock(mutex);
          // Both threads may fail; the first to get the lock decides the error.
          if (!failure) failure = made.error();
          failed = true;
        }
      }
    };
    std::optional<std::thread> helper;
    try {
      if (files_.size() > 1) helper.emplace(work);
    } catch (const std::system_error&) {
      // No second thread: this one does it all.
    }
    work();
    if (helper) helper->join();
    if (failure) return *failure;
    return success();
  }

  // Folder modes and times last, the deepest first: a read-only folder could not have been filled.
  Result<void> finish() {
    // add lets a folder in only after its parent, so the reverse order sets Contents/MacOS before
    // Contents. The other way round, a parent's new mode could bar the path to its child.
    for (auto it = folder_times_.rbegin(); it != folder_times_.rend(); ++it) {
      if (chmod(it->path.c_str(), it->mode) != 0) return system::os_error(errno);
      // Leaves the access time alone and sets the modification time in whole seconds. Failing to
      // set it does not fail the patch.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(it->mtime), 0}};
      (void)utimensat(AT_FDCWD, it->path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Needs the finished tree: a link may lead through another that was made after it.
    return links_resolve_inside(root_, links_, [](std::string_view name, std::string_view why) {
      return "The update patch is damaged: " + std::string(name) + ": " + std::string(why);
    });
  }

 private:
  struct FolderTime {
    fs::path path;
    mode_t mode;
    std::int64_t mtime;
  };

  // Fills st for the caller too. The size is compared first, which spares hashing a file that
  // cannot match and makes e.old_size the true length for the mapping in patched.
  Result<UniqueFd> open_checked_old(const PatchEntry& e, struct stat& st) {
    auto old = open_old(old_root_, e.old_path);
    if (!old) return old.error();
    if (fstat(old->get(), &st) != 0) return system::os_error(errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.old_size) return not_as_released(e.old_path);
    return old;
  }

  static Result<UniqueFd> create(const fs::path& target) {
    // O_EXCL and O_NOFOLLOW make this fail where something already exists instead of writing into
    // it. The final mode comes from close_file, once the content is written and checked.
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return system::os_error(errno);
    return out;
  }

  // Takes the descriptor over after the last write: a later write would change the modification
  // time again.
  static Result<void> close_file(UniqueFd out, const fs::path& target, mode_t mode, const PatchEntry& e) {
    if (fchmod(out.get(), mode) != 0) return system::os_error(errno);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(e.mtime), 0}};
    (void)futimens(out.get(), times);
    // On its way to disk while the next files are made, as the unpacker does.
    if (system::worth_early_write_out(e.new_size)) system::start_write_out(target);
    return success();
  }

  Result<void> make_file(const PatchEntry& e, std::string& buffer) {
    const fs::path target = root_ / e.path;
    const mode_t mode = e.mode & kInstalledModeMask;
    if (e.kind == EntryKind::Unchanged) return unchanged(e, target, mode, buffer);
    if (e.kind == EntryKind::New) return added(e, target, mode);
    // Held for patched files alone, so the other thread can copy or unpack meanwhile.
    std::lock_guard one_at_a_time(patching_);
    return patched(e, target, mode);
  }

  Result<void> unchanged(const PatchEntry& e, const fs::path& target, mode_t mode, std::string& buffer) {
    struct stat st;
    auto old = open_checked_old(e, st);
    if (!old) return old.error();
    // A hard link shares owner and mode with the old file, so both must already be right: an old
    // 04755 against a wanted 0755 means a copy.
    if (st.st_uid == geteuid() && (st.st_mode & 07777) == mode) {
      // Checked, then linked: the same inode, so the same checked bytes (a link that reached another file
      // is taken back). Nothing ever writes into either bundle's files, so sharing them is safe.
      auto hashed = hash_fd(old->get(), buffer);
      if (!hashed) return hashed.error();
      if (*hashed != e.old_hash) return not_as_released(e.old_path);
      // A link that cannot be made, for instance across file systems, is no error: the copy below
      // takes over.
      if (link((old_bundle_ / e.old_path).c_str(), target.c_str()) == 0) {
        struct stat linked;
        if (lstat(target.c_str(), &linked) == 0 && linked.st_ino == st.st_ino && linked.st_dev == st.st_dev)
          return success();
        (void)unlink(target.c_str());
        return not_as_released(e.old_path);
      }
      // Hashing left the offset at the end; without going back the copy would read nothing.
      if (lseek(old->get(), 0, SEEK_SET) != 0) return system::os_error(errno);
    }
    // A copy, hashed as it is written: the one pass checks the old file and the result.
    auto out = create(target);
    if (!out) return out.error();
    delta::Hasher hasher;
    for (;;) {
      const ssize_t n = read(old->get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system::os_error(errno);
      if (n == 0) break;
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      hasher.update(piece);
      if (auto w = system::write_all(out->get(), piece); !w) return w;
    }
    // Known only when the copy is written; on a mismatch it stays in the destination without its
    // final mode, and the whole patch fails.
    if (hasher.finish() != e.old_hash) return not_as_released(e.old_path);
    return close_file(std::move(*out), target, mode, e);
  }

  Result<void> patched(const PatchEntry& e, const fs::path& target, mode_t mode) {
    struct stat st;
    auto old = open_checked_old(e, st);
    if (!old) return old.error();
    auto mapped = MemoryMap::of(old->get(), static_cast<std::size_t>(e.old_size));
    if (!mapped) return mapped.error();
    // The old bytes are checked before anything is decoded against them, and the result before the
    // target is created, so a wrong result is not written out.
    if (delta::hash_of(mapped->bytes()) != e.old_hash) return not_as_released(e.old_path);
    auto made = delta::decode_patched(e.data, mapped->bytes(), e.new_size);
    if (!made) return made.error();
    if (delta::hash_of(made->view()) != e.new_hash) return delta::damaged(e.path + " does not come out as it should");
    auto out = create(target);
    if (!out) return out.error();
    if (auto w = system::write_all(out->get(), made->view()); !w) return w;
    return close_file(std::move(*out), target, mode, e);
  }

  Result<void> added(const PatchEntry& e, const fs::path& target, mode_t mode) {
    auto out = create(target);
    if (!out) return out.error();
    delta::Hasher hasher;
    // Hashes and writes piece by piece, so here the content is already written when its hash is
    // judged.
    auto decoded = delta::decode_new(e.data, e.new_size, [&](std::string_view piece) -> Result<void> {
      hasher.update(piece);
      return system::write_all(out->get(), piece);
    });
    if (!decoded) return decoded;
    if (hasher.finish() != e.new_hash) return delta::damaged(e.path + " does not come out as it should");
    return close_file(std::move(*out), target, mode, e);
  }

  static Result<delta::Hash> hash_fd(int fd, std::string& buffer) {
    delta::Hasher hasher;
    for (;;) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system::os_error(errno);
      if (n == 0) return hasher.finish();
      hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }

  int old_root_;
  fs::path old_bundle_;
  fs::path root_;
  std::set<std::string> paths_;
  std::set<std::string> folders_;
  // In the order of creation, parents before children, which finish relies on.
  std::vector<FolderTime> folder_times_;
  std::vector<std::pair<fs::path, std::string>> links_;
  // Filled by add and then read by both threads without a lock, so it must not change during
  // build_files.
  std::vector<PatchEntry> files_;
  std::mutex patching_;
};

}  // namespace

Result<UnpackedBundle> apply_patch(const fs::path& patch_file, const fs::path& old_bundle, const fs::path& destination,
                                   const PatchVersions& versions) {
  std::error_code ec;
  // Canonical because the check of the links compares resolved paths with it; a destination that
  // does not exist fails here.
  const fs::path root = fs::canonical(destination, ec);
  if (ec) return system::os_error(ec.value());

  UniqueFd patch(open(patch_file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!patch || fstat(patch.get(), &st) != 0) return system::os_error(errno);
  auto mapped = MemoryMap::of(patch.get(), static_cast<std::size_t>(st.st_size));
  if (!mapped) return mapped.error();
  auto reader = delta::PatchReader::open(mapped->bytes());
  if (!reader) return reader.error();
  const auto& header = reader->header();
  // Compared before anything is written, so a patch between other versions leaves the destination
  // untouched.
  if (!same_version(header.from_version, versions.from) || !same_version(header.to_version, versions.to)) {
    return make_error("The update patch is from " + header.from_version + " to " + header.to_version + ", not from " +
                          versions.from + " to " + versions.to,
                      ErrorKind::Verification);
  }

  UniqueFd old_root(open(old_bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!old_root) return system::os_error(errno);
  Builder builder(old_root.get(), old_bundle, root);
  for (;;) {
    auto entry = reader->next();
    if (!entry) return entry.error();
    if (!*entry) break;
    if (auto added = builder.add(**entry); !added) return added.error();
  }
  if (auto files = builder.build_files(*mapped); !files) return files.error();
  if (auto finished = builder.finish(); !finished) return finished.error();
  // The root gets the staging mode, and the mode meant for it is returned to the caller instead;
  // 0777 in the header would come back as 0755.
  if (chmod(root.c_str(), kStagingRootMode) != 0) return system::os_error(errno);
  return UnpackedBundle{header.root_mode & kInstalledModeMask};
}

}  // namespace korvanta::updater
