#include "delta/patch_writer.h"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace korvanta::delta {
namespace {

namespace fs = std::filesystem;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

Result<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return make_error("Cannot read " + p.string() + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return make_error("Cannot read " + p.string());
  return s.str();
}

void put_u16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_i64(std::string& out, std::int64_t v) {
  std::uint64_t raw;
  std::memcpy(&raw, &v, sizeof raw);
  put_u64(out, raw);
}
Result<void> put_text(std::string& out, const std::string& text) {
  if (text.size() > 0xFFFF) return make_error("A path or link target is longer than 65535 bytes: " + text.substr(0, 80));
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out += text;
  return success();
}
void put_hash(std::string& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.data()), h.size()); }

// One item of a bundle: its path inside it and what lstat says.
struct Item {
  std::string path;
  struct stat st;
};

// Every item below `root`, a folder before what it holds, names in byte order.
Result<std::vector<Item>> list_tree(const fs::path& root) {
  std::vector<Item> out;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? root : root / dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return make_error("Cannot list " + (root / dir).string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    std::vector<std::string> subfolders;
    for (const auto& name : names) {
      Item item{dir.empty() ? name : dir + "/" + name, {}};
      if (lstat((root / item.path).c_str(), &item.st) != 0)
        return make_error("Cannot read " + (root / item.path).string() + ": " + std::strerror(errno));
      if (!S_ISDIR(item.st.st_mode) && !S_ISREG(item.st.st_mode) && !S_ISLNK(item.st.st_mode))
        return make_error((root / item.path).string() + " is neither a folder, a file nor a symbolic link");
      if (S_ISDIR(item.st.st_mode)) subfolders.push_back(item.path);
      out.push_back(std::move(item));
    }
    // Depth first, in order: push in reverse so the first folder is listed next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
  }
  // The walk above lists a folder's whole content before descending; sort so that every path follows
  // its parent and the order is the same on every machine.
  std::sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
  return out;
}

unsigned window_log_for(std::uint64_t bytes) {
  unsigned log = 10;  // zstd's smallest window; 31 its largest on 64-bit systems
  while (log < 31 && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

Result<std::string> compress(std::string_view content, std::string_view reference, const MakeOptions& options) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return make_error("Out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);  // every result has its own hash
  if (!reference.empty()) {
    // zstd's patch mode: a window that reaches back over the whole old file, and long-distance matching
    // to find the far matches in it.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                           static_cast<int>(window_log_for(reference.size() + content.size())));
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
    if (const std::size_t r = ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size()); ZSTD_isError(r))
      return make_error(std::string("zstd: ") + ZSTD_getErrorName(r));
  }
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), content.data(), content.size());
  if (ZSTD_isError(n)) return make_error(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// The head every entry starts with: its kind, its path, its permission bits and, but for a link, its
// modification time.
Result<void> put_entry_head(std::string& out, EntryKind kind, const Item& item) {
  out += static_cast<char>(kind);
  if (auto r = put_text(out, item.path); !r) return r;
  put_u16(out, static_cast<std::uint16_t>(item.st.st_mode & 0777));
  if (kind != EntryKind::Link) put_i64(out, item.st.st_mtime);
  return success();
}

// The old bundle's files by path, and by content for renamed ones.
struct OldFiles {
  std::map<std::string, const Item*> by_path;
  std::map<Hash, std::string> by_hash;  // the first path in order, if several hold the same bytes
  std::map<std::string, Hash> hash_of;
};

Result<OldFiles> index_old_files(const fs::path& old_bundle, const std::vector<Item>& items) {
  OldFiles old;
  for (const auto& item : items) {
    if (!S_ISREG(item.st.st_mode)) continue;
    old.by_path[item.path] = &item;
    auto content = read_whole(old_bundle / item.path);
    if (!content) return content.error();
    const Hash h = hash_of(*content);
    old.hash_of[item.path] = h;
    old.by_hash.emplace(h, item.path);
  }
  return old;
}

// The patch's bytes, entry by entry, and the count of each kind.
class PatchBuilder {
 public:
  PatchBuilder(const fs::path& old_bundle, const fs::path& new_bundle, const OldFiles& old, const MakeOptions& options)
      : old_bundle_(old_bundle), new_bundle_(new_bundle), old_(old), options_(options) {}

  Result<void> put_header(const std::string& from_version, const std::string& to_version, mode_t root_mode,
                          std::size_t entries) {
    bytes_ = kMagic;
    if (auto r = put_text(bytes_, from_version); !r) return r;
    if (auto r = put_text(bytes_, to_version); !r) return r;
    put_u16(bytes_, static_cast<std::uint16_t>(root_mode & 0777));
    put_u32(bytes_, static_cast<std::uint32_t>(entries));
    return success();
  }

  Result<void> put_item(const Item& item) {
    if (S_ISDIR(item.st.st_mode)) {
      ++report_.folders;
      return put_entry_head(bytes_, EntryKind::Folder, item);
    }
    if (S_ISLNK(item.st.st_mode)) return put_link(item);
    return put_file(item);
  }

  const std::string& bytes() const { return bytes_; }
  MakeReport report() const { return report_; }

 private:
  Result<void> put_link(const Item& item) {
    const fs::path source = new_bundle_ / item.path;
    std::error_code ec;
    const std::string target = fs::read_symlink(source, ec).string();
    if (ec) return make_error("Cannot read the link " + source.string() + ": " + ec.message());
    if (auto r = put_entry_head(bytes_, EntryKind::Link, item); !r) return r;
    if (auto r = put_text(bytes_, target); !r) return r;
    ++report_.links;
    return success();
  }

  // A file of the new bundle: an old file with the same bytes, else a patch against the old file at its
  // path, else new content.
  Result<void> put_file(const Item& item) {
    auto content = read_whole(new_bundle_ / item.path);
    if (!content) return content.error();
    const Hash new_hash = hash_of(*content);
    if (auto old_path = unchanged_source(item.path, new_hash))
      return put_unchanged(item, *old_path, *content, new_hash);
    if (patchable(item.path, content->size())) return put_patched(item, *content, new_hash);
    return put_new(item, *content, new_hash);
  }

  // The old file at the same path when it holds the same bytes, else the first old file that does.
  std::optional<std::string> unchanged_source(const std::string& path, const Hash& new_hash) const {
    const auto same = old_.hash_of.find(path);
    if (same != old_.hash_of.end() && same->second == new_hash) return path;
    if (auto moved = old_.by_hash.find(new_hash); moved != old_.by_hash.end()) return moved->second;
    return std::nullopt;
  }

  // An old file at the same path, not empty, and both small enough to be held in memory.
  bool patchable(const std::string& path, std::uint64_t new_size) const {
    const auto old_item = old_.by_path.find(path);
    if (old_item == old_.by_path.end()) return false;
    const auto old_size = static_cast<std::uint64_t>(old_item->second->st.st_size);
    return old_size <= options_.max_patched_size && new_size <= options_.max_patched_size && old_size > 0;
  }

  Result<void> put_unchanged(const Item& item, const std::string& old_path, const std::string& content,
                             const Hash& new_hash) {
    if (auto r = put_entry_head(bytes_, EntryKind::Unchanged, item); !r) return r;
    if (auto r = put_text(bytes_, old_path); !r) return r;
    put_u64(bytes_, content.size());
    put_hash(bytes_, new_hash);
    ++report_.unchanged;
    return success();
  }

  Result<void> put_patched(const Item& item, const std::string& content, const Hash& new_hash) {
    auto old_content = read_whole(old_bundle_ / item.path);
    if (!old_content) return old_content.error();
    auto frame = compress(content, *old_content, options_);
    if (!frame) return frame.error();
    if (auto r = put_entry_head(bytes_, EntryKind::Patched, item); !r) return r;
    if (auto r = put_text(bytes_, item.path); !r) return r;
    put_u64(bytes_, old_content->size());
    put_hash(bytes_, old_.hash_of.at(item.path));
    put_content(content, *frame, new_hash);
    ++report_.patched;
    return success();
  }

  Result<void> put_new(const Item& item, const std::string& content, const Hash& new_hash) {
    auto frame = compress(content, {}, options_);
    if (!frame) return frame.error();
    if (auto r = put_entry_head(bytes_, EntryKind::New, item); !r) return r;
    put_content(content, *frame, new_hash);
    ++report_.added;
    return success();
  }

  // What a patched and a new entry both end with: the content's size, its compressed frame and its hash.
  void put_content(const std::string& content, const std::string& frame, const Hash& new_hash) {
    put_u64(bytes_, content.size());
    put_u64(bytes_, frame.size());
    bytes_ += frame;
    put_hash(bytes_, new_hash);
  }

  const fs::path& old_bundle_;
  const fs::path& new_bundle_;
  const OldFiles& old_;
  const MakeOptions& options_;
  std::string bytes_;
  MakeReport report_;
};

// Whole or not at all: a temporary file beside it, renamed over it.
Result<void> write_whole(const fs::path& out, const std::string& bytes) {
  const fs::path temporary = out.string() + ".partial";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) return make_error("Cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, out, ec);
  if (ec) return make_error("Cannot write " + out.string() + ": " + ec.message());
  return success();
}

}  // namespace

Result<MakeReport> make_patch(const fs::path& old_bundle, const fs::path& new_bundle, const std::string& from_version,
                              const std::string& to_version, const fs::path& out, const MakeOptions& options) {
  auto old_items = list_tree(old_bundle);
  if (!old_items) return old_items.error();
  auto new_items = list_tree(new_bundle);
  if (!new_items) return new_items.error();
  struct stat root_st;
  if (stat(new_bundle.c_str(), &root_st) != 0) return make_error("Cannot read " + new_bundle.string());
  if (new_items->size() > 0xFFFFFFFFu) return make_error("The new bundle holds too many items");
  auto old = index_old_files(old_bundle, *old_items);
  if (!old) return old.error();

  PatchBuilder patch(old_bundle, new_bundle, *old, options);
  if (auto r = patch.put_header(from_version, to_version, root_st.st_mode, new_items->size()); !r) return r.error();
  for (const auto& item : *new_items) {
    if (auto r = patch.put_item(item); !r) return r.error();
  }

  if (auto written = write_whole(out, patch.bytes()); !written) return written.error();
  MakeReport report = patch.report();
  report.size = patch.bytes().size();
  return report;
}

}  // namespace korvanta::delta
