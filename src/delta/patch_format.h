#pragma once
// The patch file that turns one installed release of the bundle into the next (docs/delta-updates.md has
// the byte layout). Reading it: a header, then one entry per item of the new bundle, in order, each saying
// how to make that item: a folder, a symbolic link, an old file taken unchanged, an old file patched with
// zstd (the old file's bytes as the reference), or new content compressed with zstd. Every file entry
// carries the SHA-256 of its result, and of the old file it starts from.
//
// The reader only takes the bytes apart and checks them for form (lengths, kinds, paths, sizes); what
// the entries mean for the file system is the applier's (updater/stage/patch_apply.h).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace korvanta::delta {

// The first eight bytes of every patch file.
inline constexpr std::string_view kMagic{"KVDELTA1", 8};

// The largest file that is patched against its old version: both are held in memory while it is built.
// A larger file is shipped as new content, which is decompressed as a stream.
inline constexpr std::uint64_t kMaxPatchedFileSize = 256ull * 1024 * 1024;

using Hash = std::array<unsigned char, 32>;  // SHA-256

enum class EntryKind : unsigned char {
  Folder = 'D',
  Link = 'L',
  Unchanged = 'C',  // an old file, byte for byte
  Patched = 'P',    // an old file changed by a zstd frame that uses it as reference
  New = 'N',        // content of its own, zstd-compressed
};

struct PatchHeader {
  std::string from_version;  // the release the patch starts from
  std::string to_version;    // the release it makes
  mode_t root_mode = 0755;   // the bundle folder's own permission bits
  std::uint32_t entry_count = 0;
};

struct PatchEntry {
  EntryKind kind = EntryKind::Folder;
  std::string path;  // inside the bundle, "/"-separated, checked by valid_bundle_path
  mode_t mode = 0;   // permission bits
  std::int64_t mtime = 0;         // not for links
  std::string link_target;        // Link
  std::string old_path;           // Unchanged, Patched: the old bundle's file
  std::uint64_t old_size = 0;     // Unchanged, Patched
  Hash old_hash{};                // Unchanged, Patched
  std::uint64_t new_size = 0;     // every file
  std::string_view data;          // Patched, New: the zstd frame(s), a view into the patch bytes
  Hash new_hash{};                // every file (for Unchanged, the same as old_hash)
};

// A relative path of one or more components separated by "/", none of them empty, "." or "..", with no
// NUL byte: a path that can only name something inside the bundle's folder.
bool valid_bundle_path(std::string_view path);

class PatchReader {
 public:
  // Reads the header; `bytes` must outlive the reader and its entries.
  static Result<PatchReader> open(std::string_view bytes);

  const PatchHeader& header() const { return header_; }
  // The next entry, or nothing once all `entry_count` entries are read (the file must then end).
  Result<std::optional<PatchEntry>> next();
  // Where the reader stands in the bytes (entries already read lie before it).
  std::size_t offset() const { return offset_; }

 private:
  PatchReader(std::string_view bytes, PatchHeader header, std::size_t offset)
      : bytes_(bytes), header_(std::move(header)), offset_(offset) {}
  std::string_view bytes_;
  PatchHeader header_;
  std::size_t offset_;
  std::uint32_t read_ = 0;
};

// "The update patch is damaged: " + what.
Error damaged(std::string_view what);

// SHA-256 of a whole buffer, and fed piece by piece. (OpenSSL's, which uses the processor's SHA
// instructions where there are any: every old file of a bundle is hashed on each update.)
Hash hash_of(std::string_view bytes);
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view piece);
  Hash finish();

 private:
  ::evp_md_ctx_st* context_;
};

std::string hex(const Hash& hash);

// New content: the zstd frames in `data` decompressed as a stream, piece by piece to `sink`; exactly
// `size` bytes must come out. Memory stays small whatever the size.
Result<void> decode_new(std::string_view data, std::uint64_t size,
                        const std::function<Result<void>(std::string_view)>& sink);

// Bytes in one allocation that is never filled before it is written (a patched file can be large).
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// A patched file: the zstd frame in `data` decompressed with `old` as its reference, into one buffer of
// `size` bytes (at most kMaxPatchedFileSize; the frame must announce exactly that size).
Result<Buffer> decode_patched(std::string_view data, std::string_view old, std::uint64_t size);

}  // namespace korvanta::delta
