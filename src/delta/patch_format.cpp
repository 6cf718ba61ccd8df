/*
 * Takes a patch file apart and rebuilds file contents from it. `PatchReader::open` checks the
 * magic and the header, then repeated calls to `next` hand out the entries in file order, each one
 * checked for form before the reader moves past it. The compressed bytes of an entry stay a view
 * into the patch and go to `decode_new` or `decode_patched`, depending on its kind. The decoders
 * check sizes but compare no hashes; `Hasher` and `hash_of` produce the digests to hold against
 * those in the entry.
 */
#include "delta/patch_format.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvanta::delta {
namespace {

// Little-endian integers and length-prefixed texts, each read checked against the end of the bytes.
class Cursor {
 public:
  // The offset must not lie beyond the end of the bytes. Every read keeps it so, which is why the
  // subtraction of `offset_` from the size in the checks below cannot wrap round.
  Cursor(std::string_view bytes, std::size_t offset) : bytes_(bytes), offset_(offset) {}

  bool u8(unsigned char& out) { return fixed(&out, 1); }
  bool u16(std::uint16_t& out) { return number(out); }
  bool u32(std::uint32_t& out) { return number(out); }
  bool u64(std::uint64_t& out) { return number(out); }
  bool i64(std::int64_t& out) {
    std::uint64_t raw;
    if (!number(raw)) return false;
    // Copies the bit pattern unchanged, so times before 1970 come through as negative numbers.
    std::memcpy(&out, &raw, sizeof out);
    return true;
  }
  bool text(std::string& out) {
    std::uint16_t length;
    std::string_view view;
    if (!u16(length) || !view_of(length, view)) return false;
    out.assign(view);
    return true;
  }
  bool hash(Hash& out) { return fixed(out.data(), out.size()); }
  bool view_of(std::uint64_t length, std::string_view& out) {
    // Compares with what is left instead of adding to the offset: a 64-bit length near its maximum
    // would overflow the sum and seem to fit.
    if (length > bytes_.size() - offset_) return false;
    out = bytes_.substr(offset_, static_cast<std::size_t>(length));
    offset_ += static_cast<std::size_t>(length);
    return true;
  }
  std::size_t offset() const { return offset_; }
  bool at_end() const { return offset_ == bytes_.size(); }

 private:
  bool fixed(unsigned char* out, std::size_t n) {
    if (n > bytes_.size() - offset_) return false;
    std::memcpy(out, bytes_.data() + offset_, n);
    offset_ += n;
    return true;
  }
  template <typename T>
  bool number(T& out) {
    unsigned char raw[sizeof(T)];
    if (!fixed(raw, sizeof raw)) return false;
    out = 0;
    // Runs from the last byte to the first, since the last is the most significant: the bytes 34
    // 12 give 0x12, then 0x1234.
    for (std::size_t i = sizeof(T); i-- > 0;) out = static_cast<T>((out << 8) | raw[i]);
    return true;
  }

  std::string_view bytes_;
  std::size_t offset_;
};

// Permission bits with set-user-ID, set-group-ID and sticky. A mode that also carries file type
// bits, such as 0100644, is refused, while 0755 passes.
constexpr mode_t kPermissionBits = 07777;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

// The Verification kind sets bad patch bytes apart from failures such as lack of memory, which the
// decoders report without it.
Error damaged(std::string_view what) {
  return make_error("The update patch is damaged: " + std::string(what), ErrorKind::Verification);
}

bool valid_bundle_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty part covers a leading, doubled or trailing slash: "/a", "a//b" and "a/" all fail
    // here. Only whole components count, so "..a" is allowed.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<PatchReader> PatchReader::open(std::string_view bytes) {
  // `substr` shortens itself to what is there, so input of fewer than eight bytes simply compares
  // unequal.
  if (bytes.substr(0, kMagic.size()) != kMagic) return damaged("it is not a patch file");
  Cursor in(bytes, kMagic.size());
  PatchHeader header;
  std::uint16_t root_mode;
  if (!in.text(header.from_version) || !in.text(header.to_version) || !in.u16(root_mode) || !in.u32(header.entry_count))
    return damaged("its header is cut short");
  if (root_mode & ~kPermissionBits) return damaged("the bundle folder's mode is not a permission");
  header.root_mode = root_mode;
  return PatchReader(bytes, std::move(header), in.offset());
}

Result<std::optional<PatchEntry>> PatchReader::next() {
  using Outcome = Result<std::optional<PatchEntry>>;
  // Reads through a local cursor. `offset_` and `read_` change only after the entry has passed
  // every check, so a failed call leaves the reader where it stood.
  Cursor in(bytes_, offset_);
  if (read_ == header_.entry_count) {
    // The header's count and the end of the bytes must agree: too few bytes fail as a cut entry,
    // surplus ones here.
    if (!in.at_end()) return damaged("bytes follow its last entry");
    return Outcome(std::optional<PatchEntry>{});
  }
  const std::string where = "entry " + std::to_string(read_ + 1);
  const Error cut = damaged(where + " is cut short");

  PatchEntry e;
  unsigned char kind;
  std::uint16_t mode;
  if (!in.u8(kind) || !in.text(e.path) || !in.u16(mode)) return cut;
  if (!valid_bundle_path(e.path)) return damaged(where + " has a path that leads outside the bundle or is empty");
  if (mode & ~kPermissionBits) return damaged(where + " has a mode that is not a permission");
  e.mode = mode;
  // Any byte may be cast, because the enum has a fixed underlying type; values without a name end
  // in the default case below.
  e.kind = static_cast<EntryKind>(kind);
  switch (e.kind) {
    case EntryKind::Folder:
      if (!in.i64(e.mtime)) return cut;
      break;
    case EntryKind::Link:
      if (!in.text(e.link_target)) return cut;
      if (e.link_target.empty() || e.link_target.find('\0') != std::string::npos)
        return damaged(where + " is a link with an empty target");
      break;
    case EntryKind::Unchanged:
      if (!in.i64(e.mtime) || !in.text(e.old_path) || !in.u64(e.old_size) || !in.hash(e.old_hash)) return cut;
      // The patch stores size and hash once for an unchanged file. Copying them lets the new size
      // and hash be read the same way for every kind of file.
      e.new_size = e.old_size;
      e.new_hash = e.old_hash;
      break;
    case EntryKind::Patched: {
      std::uint64_t length;
      // The fields are read in the order of the bytes, and `||` stops at the first failure, so
      // `length` is set before `view_of` uses it.
      if (!in.i64(e.mtime) || !in.text(e.old_path) || !in.u64(e.old_size) || !in.hash(e.old_hash) ||
          !in.u64(e.new_size) || !in.u64(length) || !in.view_of(length, e.data) || !in.hash(e.new_hash))
        return cut;
      // Both sides are bounded because the old and the new content are in memory together. New
      // content has no such limit, as it is streamed.
      if (e.old_size > kMaxPatchedFileSize || e.new_size > kMaxPatchedFileSize)
        return damaged(where + " patches a file larger than a patch may");
      break;
    }
    case EntryKind::New: {
      std::uint64_t length;
      if (!in.i64(e.mtime) || !in.u64(e.new_size) || !in.u64(length) || !in.view_of(length, e.data) ||
          !in.hash(e.new_hash))
        return cut;
      break;
    }
    default:
      return damaged(where + " is of an unknown kind");
  }
  if ((e.kind == EntryKind::Unchanged || e.kind == EntryKind::Patched) && !valid_bundle_path(e.old_path))
    return damaged(where + " starts from a path that leads outside the old bundle or is empty");
  offset_ = in.offset();
  ++read_;
  return Outcome(std::optional<PatchEntry>(std::move(e)));
}

Hash hash_of(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

Hasher::Hasher() : context_(EVP_MD_CTX_new()) {
  // A constructed Hasher therefore has a ready context; `update` and `finish` have no way to
  // report an error.
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();  // out of memory
}

Hasher::~Hasher() { EVP_MD_CTX_free(context_); }

void Hasher::update(std::string_view piece) { EVP_DigestUpdate(context_, piece.data(), piece.size()); }

// Ends the digest and does not start another, so each Hasher serves for one digest. SHA-256 fills
// all 32 bytes of the result.
Hash Hasher::finish() {
  Hash out;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, out.data(), &length);
  return out;
}

std::string hex(const Hash& hash) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : hash) {
    // The high half of the byte comes first: 0x3f becomes "3f", and a whole hash 64 characters.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<void> decode_new(std::string_view data, std::uint64_t size,
                        const std::function<Result<void>(std::string_view)>& sink) {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return make_error("Out of memory for the update patch");
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::uint64_t produced = 0;
  std::size_t pending = 0;  // 0 once the last frame has ended
  // The input can be used up while the decoder still holds output, so the loop also goes on while
  // a frame is open. With empty data it never runs, which succeeds only for a size of 0 and
  // without a call to the sink.
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    pending = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(pending))
      return damaged(std::string("new content does not decompress (") + ZSTD_getErrorName(pending) + ")");
    produced += out.pos;
    // Tested before the sink is called, so the sink never receives more than `size` bytes. It may
    // already have received earlier pieces when an error comes, so its output counts only after
    // success.
    if (produced > size) return damaged("new content is longer than announced");
    if (out.pos > 0) {
      if (auto written = sink(std::string_view(buffer.data(), out.pos)); !written) return written;
    }
    // All input taken, room left in the output, and still a frame open: the input ends inside it.
    if (in.pos == in.size && out.pos < out.size && pending != 0) return damaged("new content ends in the middle of a frame");
  }
  // Too little output can be judged only here, once all frames have ended.
  if (produced != size) return damaged("new content is shorter than announced");
  return success();
}

Result<Buffer> decode_patched(std::string_view data, std::string_view old, std::uint64_t size) {
  if (size > kMaxPatchedFileSize) return damaged("a patched file is larger than a patch may make");
  // One frame, and nothing after it: the reference applies to one frame only.
  if (ZSTD_findFrameCompressedSize(data.data(), data.size()) != data.size())
    return damaged("a binary patch is not one whole zstd frame");
  // Checked before the result's memory is allocated. A frame may leave its size out, and zstd then
  // returns a special value, which is refused as well.
  const unsigned long long announced = ZSTD_getFrameContentSize(data.data(), data.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR || announced == ZSTD_CONTENTSIZE_UNKNOWN || announced != size)
    return damaged("a binary patch does not announce the size of its result");
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return make_error("Out of memory for the update patch");
  // The window reaches back over the old file; the one-shot decoder allocates no window of its own.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31);  // zstd's largest window on 64-bit systems
  // zstd keeps a reference to the old bytes and does not copy them, so `old` must stay unchanged
  // until decompression is done. The prefix holds for the next frame only.
  if (const std::size_t r = ZSTD_DCtx_refPrefix(dctx.get(), old.data(), old.size()); ZSTD_isError(r))
    return damaged(std::string("a binary patch cannot use its old file (") + ZSTD_getErrorName(r) + ")");
  // The memory starts uninitialised; it is handed out only after the decoder has reported exactly
  // `size` bytes written.
  Buffer out{std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size)), static_cast<std::size_t>(size)};
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data.get(), out.size, data.data(), data.size());
  if (ZSTD_isError(n)) return damaged(std::string("a binary patch does not apply (") + ZSTD_getErrorName(n) + ")");
  if (n != size) return damaged("a binary patch makes a file of another size than announced");
  return out;
}

}  // namespace korvanta::delta
