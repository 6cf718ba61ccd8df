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

  // The old files by path, and by content for renamed ones.
  std::map<std::string, const Item*> old_by_path;
  std::map<Hash, std::string> old_by_hash;
  std::map<std::string, Hash> old_hash_of;
  for (const auto& item : *old_items) {
    if (!S_ISREG(item.st.st_mode)) continue;
    old_by_path[item.path] = &item;
    auto content = read_whole(old_bundle / item.path);
    if (!content) return content.error();
    const Hash h = hash_of(*content);
    old_hash_of[item.path] = h;
    old_by_hash.emplace(h, item.path);  // the first path in order, if several hold the same bytes
  }

  std::string bytes(kMagic);
  if (auto r = put_text(bytes, from_version); !r) return r.error();
  if (auto r = put_text(bytes, to_version); !r) return r.error();
  put_u16(bytes, static_cast<std::uint16_t>(root_st.st_mode & 0777));
  put_u32(bytes, static_cast<std::uint32_t>(new_items->size()));

  MakeReport report;
  for (const auto& item : *new_items) {
    const fs::path source = new_bundle / item.path;
    const auto mode = static_cast<std::uint16_t>(item.st.st_mode & 0777);
    const std::int64_t mtime = item.st.st_mtime;
    if (S_ISDIR(item.st.st_mode)) {
      bytes += static_cast<char>(EntryKind::Folder);
      if (auto r = put_text(bytes, item.path); !r) return r.error();
      put_u16(bytes, mode);
      put_i64(bytes, mtime);
      ++report.folders;
      continue;
    }
    if (S_ISLNK(item.st.st_mode)) {
      std::error_code ec;
      const std::string target = fs::read_symlink(source, ec).string();
      if (ec) return make_error("Cannot read the link " + source.string() + ": " + ec.message());
      bytes += static_cast<char>(EntryKind::Link);
      if (auto r = put_text(bytes, item.path); !r) return r.error();
      put_u16(bytes, mode);
      if (auto r = put_text(bytes, target); !r) return r.error();
      ++report.links;
      continue;
    }

    auto content = read_whole(source);
    if (!content) return content.error();
    const Hash new_hash = hash_of(*content);
    auto unchanged = old_by_hash.find(new_hash);
    const auto same = old_hash_of.find(item.path);
    std::optional<std::string> old_path;
    if (same != old_hash_of.end() && same->second == new_hash) old_path = item.path;
    else if (unchanged != old_by_hash.end()) old_path = unchanged->second;
    if (old_path) {
      bytes += static_cast<char>(EntryKind::Unchanged);
      if (auto r = put_text(bytes, item.path); !r) return r.error();
      put_u16(bytes, mode);
      put_i64(bytes, mtime);
      if (auto r = put_text(bytes, *old_path); !r) return r.error();
      put_u64(bytes, content->size());
      put_hash(bytes, new_hash);
      ++report.unchanged;
      continue;
    }

    const auto old_item = old_by_path.find(item.path);
    if (old_item != old_by_path.end() && static_cast<std::uint64_t>(old_item->second->st.st_size) <= options.max_patched_size &&
        content->size() <= options.max_patched_size && old_item->second->st.st_size > 0) {
      auto old_content = read_whole(old_bundle / item.path);
      if (!old_content) return old_content.error();
      auto frame = compress(*content, *old_content, options);
      if (!frame) return frame.error();
      bytes += static_cast<char>(EntryKind::Patched);
      if (auto r = put_text(bytes, item.path); !r) return r.error();
      put_u16(bytes, mode);
      put_i64(bytes, mtime);
      if (auto r = put_text(bytes, item.path); !r) return r.error();
      put_u64(bytes, old_content->size());
      put_hash(bytes, old_hash_of[item.path]);
      put_u64(bytes, content->size());
      put_u64(bytes, frame->size());
      bytes += *frame;
      put_hash(bytes, new_hash);
      ++report.patched;
      continue;
    }

    auto frame = compress(*content, {}, options);
    if (!frame) return frame.error();
    bytes += static_cast<char>(EntryKind::New);
    if (auto r = put_text(bytes, item.path); !r) return r.error();
    put_u16(bytes, mode);
    put_i64(bytes, mtime);
    put_u64(bytes, content->size());
    put_u64(bytes, frame->size());
    bytes += *frame;
    put_hash(bytes, new_hash);
    ++report.added;
  }

  // Whole or not at all: a temporary file beside it, renamed over it.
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
  report.size = bytes.size();
  return report;
}

}  // namespace korvanta::delta
