#include "updater/stage/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/durability.h"
#include "system/system_error.h"
#include "updater/stage/bundle_paths.h"
#include "updater/stage/gzip_reader.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDefaultRootMode = 0755;

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string refusal(std::string_view path, std::string_view why) {
  return "Refusing to unpack `" + std::string(path) + "` from the update archive: " + std::string(why);
}

// libarchive's message; a full or failing disk is told in the system's words, which say what to do, and
// keeps its kind.
Error archive_error(struct archive* a, std::string_view fallback) {
  const int err = archive_errno(a);
  if (err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO) return system::os_error(err);
  const char* text = archive_error_string(a);
  return make_error(text && *text ? std::string(text) : std::string(fallback));
}

// An entry's path taken apart: its first component, taken literally ("." included, so an archive rooted
// at "./" has one top-level folder), and the components below it. Empty components and "." below the
// top are skipped; ".." and absolute paths are refused.
struct EntryPath {
  std::string top;
  std::vector<std::string> parts;  // empty for the top-level folder's own entry
};

Result<EntryPath> split_entry_path(std::string_view path) {
  if (path.empty()) return make_error(refusal(path, "the entry has an empty path"));
  if (path.front() == '/') return make_error(refusal(path, "absolute paths are not allowed"));
  EntryPath out;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return make_error(refusal(path, "its path leads outside the bundle directory"));
    if (first) {
      out.top = std::string(part);
      first = false;
    } else if (!part.empty() && part != ".") {
      out.parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path out = base;
  for (const auto& p : parts) out /= p;
  return out;
}

// No component of `parts` below `root` may be a symbolic link (a hard link made through one could
// reach outside the bundle).
bool reaches_through_symlink(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path at = root;
  for (const auto& p : parts) {
    at /= p;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) return false;  // missing: the writer reports it
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Whether `folder` holds no entry; a folder that cannot be read counts as not empty.
bool folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it == fs::directory_iterator();
}

// The tar stream, block by block, from the gzip reader. Its error is kept to be reported in its own words.
struct GzipSource {
  GzipReader* gzip;
  std::optional<std::string> error;
};

la_ssize_t read_inflated(struct archive* a, void* client, const void** buffer) {
  auto* source = static_cast<GzipSource*>(client);
  auto block = source->gzip->next();
  if (!block) {
    source->error = block.error().message;
    archive_set_error(a, EIO, "%s", block.error().message.c_str());
    return -1;
  }
  *buffer = block->data();
  return static_cast<la_ssize_t>(block->size());
}

Result<void> copy_data(struct archive* in, struct archive* out) {
  for (;;) {
    const void* block;
    size_t size;
    la_int64_t offset;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return success();
    if (r < ARCHIVE_WARN) return archive_error(in, "Failed to read the update archive");
    // A short write (a full disk) is only a warning to libarchive, which then pads the file out to its
    // size: every warning here is a failure.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
      return archive_error(out, "Failed to write a file of the update");
  }
}

// The head of the entry libarchive read last.
Result<ArchiveEntryHead> head_of(struct archive* reader, struct archive_entry* entry) {
  const char* raw_path = archive_entry_pathname(entry);
  if (!raw_path) return archive_error(reader, "An entry of the update archive has no readable path");
  ArchiveEntryHead head;
  head.path = raw_path;
  head.type = archive_entry_filetype(entry);
  if (const char* hardlink = archive_entry_hardlink(entry)) head.hardlink = hardlink;
  if (const char* symlink = archive_entry_symlink(entry)) head.symlink = symlink;
  return head;
}

// The archive's entries written below `root`, one at a time, with the checks that keep each inside it.
class Unpacker {
 public:
  explicit Unpacker(fs::path root) : root_(std::move(root)) {}
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  Result<void> open(const fs::path& archive_file) {
    reader_.reset(archive_read_new());
    writer_.reset(archive_write_disk_new());
    if (!reader_ || !writer_) return system::os_error(ENOMEM);
    archive_read_support_format_tar(reader_.get());
    archive_write_disk_set_options(writer_.get(), kOptions);
    if (!folder_is_empty(root_)) check_components();

    // libarchive reads the tar stream that the gzip reader inflates ahead of it on another thread.
    auto gzip = GzipReader::open(archive_file);
    if (!gzip) return gzip.error();
    gzip_ = std::move(*gzip);
    source_.gzip = gzip_.get();
    if (archive_read_open(reader_.get(), &source_, nullptr, read_inflated, nullptr) != ARCHIVE_OK)
      return read_error(archive_error(reader_.get(), "Failed to read the update archive"));
    write_out_.emplace();
    return success();
  }

  // The next entry, or null at the end of the archive.
  Result<struct archive_entry*> next_entry() {
    struct archive_entry* entry;
    int r = archive_read_next_header(reader_.get(), &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) return read_error(archive_error(reader_.get(), "Failed to read the update archive"));
    return entry;
  }

  Result<void> unpack_entry(struct archive_entry* entry) {
    auto head = head_of(reader_.get(), entry);
    if (!head) return head.error();
    auto place = check_entry(*head, top_);
    if (!place) return place.error();
    if (!top_) top_ = place->top;
    if (place->parts.empty()) {
      root_mode_ = archive_entry_perm(entry) & kInstalledModeMask;
      return success();
    }
    if (head->hardlink) {
      if (reaches_through_symlink(root_, place->hardlink_parts))
        return make_error(refusal(head->path, "its link target lies outside the bundle directory"));
      archive_entry_copy_hardlink(entry, join(root_, place->hardlink_parts).c_str());
    }
    return write_entry(entry, *head, join(root_, place->parts));
  }

  Result<UnpackedBundle> finish() {
    // Directory permissions and times are applied when the writer closes.
    if (archive_write_close(writer_.get()) < ARCHIVE_WARN)
      return archive_error(writer_.get(), "Failed to unpack the update archive");

    // A link may still leave the bundle by passing through another link; resolve each one for real.
    if (auto inside = links_resolve_inside(root_, symlinks_, refusal); !inside) return inside.error();

    if (chmod(root_.c_str(), kStagingRootMode) != 0) return system::os_error(errno);
    return UnpackedBundle{root_mode_.value_or(kDefaultRootMode)};
  }

 private:
  // Writing through a symbolic link is refused by checking every component of an entry's path on disk
  // (several system calls per component, for every file), which is only needed once the tree can hold a
  // link: in an empty folder of our own, until the archive has made a link, no path can pass through one.
  static constexpr int kOptions = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

  void check_components() {
    archive_write_disk_set_options(writer_.get(), kOptions | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    checking_components_ = true;
  }

  // The gzip reader's own words when it failed, else `fallback`.
  Error read_error(Error fallback) const { return source_.error ? make_error(*source_.error) : std::move(fallback); }

  Result<void> write_entry(struct archive_entry* entry, const ArchiveEntryHead& head, const fs::path& target_path) {
    archive_entry_copy_pathname(entry, target_path.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kInstalledModeMask);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);

    if (archive_write_header(writer_.get(), entry) < ARCHIVE_WARN)
      return archive_error(writer_.get(), "Failed to unpack the update archive");
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(reader_.get(), writer_.get()); !copied) {
        if (source_.error) return make_error(*source_.error);
        return copied.error();
      }
    }
    if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN)
      return archive_error(writer_.get(), "Failed to unpack the update archive");
    const bool is_symlink = head.type == AE_IFLNK && !head.hardlink;
    if (is_symlink) symlinks_.emplace_back(target_path, head.path);
    // A hard link may name a symbolic link, and then is one.
    if ((head.type == AE_IFLNK || head.hardlink) && !checking_components_) check_components();
    // Its data on its way to disk while the next files are unpacked: the sync before the swap then
    // finds little left to wait for.
    if (head.type == AE_IFREG && !head.hardlink && system::worth_early_write_out(archive_entry_size(entry)))
      write_out_->add(target_path);
    return success();
  }

  const fs::path root_;
  std::unique_ptr<struct archive, ReaderDeleter> reader_;
  std::unique_ptr<struct archive, WriterDeleter> writer_;
  bool checking_components_ = false;
  std::unique_ptr<GzipReader> gzip_;
  GzipSource source_{nullptr, std::nullopt};
  std::optional<system::BackgroundWriteOut> write_out_;  // from the first entry on
  std::optional<std::string> top_;
  std::optional<mode_t> root_mode_;
  std::vector<std::pair<fs::path, std::string>> symlinks_;  // created link, its path in the archive
};

}  // namespace

Result<EntryPlace> check_entry(const ArchiveEntryHead& entry, const std::optional<std::string>& top) {
  auto split = split_entry_path(entry.path);
  if (!split) return split.error();
  if (top && split->top != *top) {
    return make_error("The update archive holds more than one top-level folder (`" + *top + "` and `" +
                      split->top + "`); it must hold exactly one, the application bundle");
  }
  EntryPlace place{split->top, std::move(split->parts), {}};
  if (place.parts.empty()) {
    if (entry.type != AE_IFDIR || entry.hardlink)
      return make_error(refusal(entry.path, "it is not inside the bundle directory"));
    return place;
  }
  if (entry.hardlink) {
    auto target = split_entry_path(*entry.hardlink);
    if (!target) return target.error();
    if (target->top != place.top || target->parts.empty())
      return make_error(refusal(entry.path, "its link target lies outside the bundle directory"));
    place.hardlink_parts = std::move(target->parts);
  } else if (entry.type == AE_IFLNK) {
    if (!entry.symlink || !link_target_stays_inside(place.parts, *entry.symlink))
      return make_error(refusal(entry.path, "its link target lies outside the bundle directory"));
  } else if (entry.type != AE_IFDIR && entry.type != AE_IFREG) {
    return make_error(refusal(entry.path, "only directories, files and links may be unpacked"));
  }
  return place;
}

Result<UnpackedBundle> unpack_archive(const fs::path& archive_file, const fs::path& destination) {
  std::error_code ec;
  // The secure-extraction checks walk every component of the target path, so the destination itself
  // must be free of symbolic links (a system temporary directory may be reached through one).
  const fs::path root = fs::canonical(destination, ec);
  if (ec) return system::os_error(ec.value());

  Unpacker unpacker(root);
  if (auto opened = unpacker.open(archive_file); !opened) return opened.error();
  for (;;) {
    auto entry = unpacker.next_entry();
    if (!entry) return entry.error();
    if (*entry == nullptr) break;
    if (auto unpacked = unpacker.unpack_entry(*entry); !unpacked) return unpacked.error();
  }
  return unpacker.finish();
}

}  // namespace korvanta::updater
