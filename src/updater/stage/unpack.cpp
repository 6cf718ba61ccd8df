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

}  // namespace

Result<UnpackedBundle> unpack_archive(const fs::path& archive_file, const fs::path& destination) {
  std::error_code ec;
  // The secure-extraction checks walk every component of the target path, so the destination itself
  // must be free of symbolic links (a system temporary directory may be reached through one).
  const fs::path root = fs::canonical(destination, ec);
  if (ec) return system::os_error(ec.value());

  std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return system::os_error(ENOMEM);
  archive_read_support_format_tar(reader.get());
  // Writing through a symbolic link is refused by checking every component of an entry's path on disk
  // (several system calls per component, for every file), which is only needed once the tree can hold a
  // link: in an empty folder of our own, until the archive has made a link, no path can pass through one.
  constexpr int kOptions = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  bool checking_components = false;
  const auto check_components = [&] {
    archive_write_disk_set_options(writer.get(), kOptions | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    checking_components = true;
  };
  archive_write_disk_set_options(writer.get(), kOptions);
  if (!folder_is_empty(root)) check_components();

  // libarchive reads the tar stream that the gzip reader inflates ahead of it on another thread.
  auto gzip = GzipReader::open(archive_file);
  if (!gzip) return gzip.error();
  GzipSource source{gzip->get(), std::nullopt};
  if (archive_read_open(reader.get(), &source, nullptr, read_inflated, nullptr) != ARCHIVE_OK)
    return source.error ? make_error(*source.error) : archive_error(reader.get(), "Failed to read the update archive");

  system::BackgroundWriteOut write_out;
  std::optional<std::string> top;
  std::optional<mode_t> root_mode;
  std::vector<std::pair<fs::path, std::string>> symlinks;  // created link, its path in the archive

  for (;;) {
    struct archive_entry* entry;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (source.error) return make_error(*source.error);
      return archive_error(reader.get(), "Failed to read the update archive");
    }

    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) return archive_error(reader.get(), "An entry of the update archive has no readable path");
    const std::string path = raw_path;
    auto split = split_entry_path(path);
    if (!split) return split.error();
    if (!top) top = split->top;
    if (split->top != *top) {
      return make_error("The update archive holds more than one top-level folder (`" + *top + "` and `" +
                        split->top + "`); it must hold exactly one, the application bundle");
    }
    const std::vector<std::string>& parts = split->parts;

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts.empty()) {
      if (type != AE_IFDIR || hardlink) return make_error(refusal(path, "it is not inside the bundle directory"));
      root_mode = archive_entry_perm(entry) & kInstalledModeMask;
      continue;
    }

    if (hardlink) {
      auto target = split_entry_path(hardlink);
      if (!target) return target.error();
      if (target->top != *top || target->parts.empty() || reaches_through_symlink(root, target->parts))
        return make_error(refusal(path, "its link target lies outside the bundle directory"));
      archive_entry_copy_hardlink(entry, join(root, target->parts).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_target_stays_inside(parts, target))
        return make_error(refusal(path, "its link target lies outside the bundle directory"));
    } else if (type != AE_IFDIR && type != AE_IFREG) {
      return make_error(refusal(path, "only directories, files and links may be unpacked"));
    }

    const fs::path target_path = join(root, parts);
    archive_entry_copy_pathname(entry, target_path.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kInstalledModeMask);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return archive_error(writer.get(), "Failed to unpack the update archive");
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
        if (source.error) return make_error(*source.error);
        return copied.error();
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return archive_error(writer.get(), "Failed to unpack the update archive");
    if (type == AE_IFLNK && !hardlink) symlinks.emplace_back(target_path, path);
    // A hard link may name a symbolic link, and then is one.
    if ((type == AE_IFLNK || hardlink) && !checking_components) check_components();
    // Its data on its way to disk while the next files are unpacked: the sync before the swap then
    // finds little left to wait for.
    if (type == AE_IFREG && !hardlink && system::worth_early_write_out(archive_entry_size(entry)))
      write_out.add(target_path);
  }

  // Directory permissions and times are applied when the writer closes.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN)
    return archive_error(writer.get(), "Failed to unpack the update archive");

  // A link may still leave the bundle by passing through another link; resolve each one for real.
  if (auto inside = links_resolve_inside(root, symlinks, refusal); !inside) return inside.error();

  if (chmod(root.c_str(), kStagingRootMode) != 0) return system::os_error(errno);
  return UnpackedBundle{root_mode.value_or(kDefaultRootMode)};
}

}  // namespace korvanta::updater
