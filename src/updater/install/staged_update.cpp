/*
 * Lets a later run pick up an update that an earlier one fetched or staged. Recording a staged
 * update syncs the bundle or the archive first, fingerprints the bundle, and writes a JSON record
 * into the same working folder last. A later run adopts the folders it finds, keeps the first
 * whose record names the wanted version and removes the others it could adopt. Whether a staged
 * bundle is still the recorded one is told by walking it again and comparing the two maps.
 */
#include "updater/install/staged_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "system/durability.h"
#include "updater/fetch/minisign.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFetchAheadFile = "fetched-ahead";

std::string digest_hex(const Blake2bDigest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// A file's BLAKE2b-512, read without following a link; none when it cannot be read.
std::optional<std::string> staged_file_hash(const fs::path& file) {
  // The caller's lstat saw a regular file; if a link has taken its name since, O_NOFOLLOW makes
  // this fail and the entry reads "unreadable".
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Blake2b512 hasher;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // A signal that arrived before any byte was read is no failure of the file, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  close(fd);
  return digest_hex(hasher.finish());
}

}  // namespace

TreeFingerprint fingerprint_tree(const fs::path& root) {
  TreeFingerprint out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    const std::string name = it->path().lexically_relative(root).string();
    if (lstat(it->path().c_str(), &st) != 0) {
      out[name] = "unreadable";
      continue;
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits; the
    // number is decimal, so 0755 is stored as "493".
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      out[name] = "d " + mode;
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code link_ec;
      // A link is recorded by its target's text, so a change in what it points to does not show
      // here.
      out[name] = "l " + fs::read_symlink(it->path(), link_ec).string();
    } else if (S_ISREG(st.st_mode)) {
      out[name] = "f " + mode + " " + staged_file_hash(it->path()).value_or("unreadable");
    } else {
      out[name] = "other";
    }
  }
  // A walk that broke off leaves a partial map; this entry, under a name no file has, sets it
  // apart from a complete one.
  if (ec) out[""] = "unreadable";
  return out;
}

Result<void> write_fetch_ahead_record(const fs::path& folder, const FetchAheadRecord& record) {
  nlohmann::json json = {{"version", record.version},
                         {"staged", record.staged},
                         {"for_administrator", record.for_administrator},
                         {"root_mode", record.root_mode},
                         {"signature", record.signature},
                         {"tree", record.tree}};
  return system::write_file_durably(folder / kFetchAheadFile, json.dump());
}

std::optional<FetchAheadRecord> read_fetch_ahead_record(const fs::path& folder) {
  std::ifstream in(folder / kFetchAheadFile);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  // A missing key and a value of the wrong type both throw, so a record with one bad field counts
  // as no record at all.
  try {
    FetchAheadRecord record;
    record.version = json.at("version").get<std::string>();
    record.staged = json.at("staged").get<bool>();
    record.for_administrator = json.at("for_administrator").get<bool>();
    record.root_mode = json.at("root_mode").get<mode_t>();
    record.signature = json.at("signature").get<std::string>();
    record.tree = json.at("tree").get<TreeFingerprint>();
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Result<void> record_staged(const StagedUpdate& staged) {
  FetchAheadRecord record;
  record.version = staged.version;
  record.staged = true;
  record.for_administrator = staged.for_administrator;
  record.root_mode = staged.root_mode;
  record.signature = staged.signature;
  const fs::path& folder = staged.folder.path();
  if (!staged.for_administrator) {
    // On disk before it is recorded as staged: a power cut then leaves a tree the record describes.
    if (auto synced = system::sync_file_system(staged.folder.staged()); !synced) return synced;
    record.tree = fingerprint_tree(staged.folder.staged());
  } else if (auto synced = system::sync_file_system(staged.folder.archive()); !synced) {
    return synced;
  }
  return write_fetch_ahead_record(folder, record);
}

bool staged_tree_unchanged(const FetchedAheadLeftover& leftover) {
  if (leftover.record.for_administrator) {
    struct stat st;
    return lstat(leftover.folder.archive().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // A record written before staging has an empty tree, which must not pass for a match.
  return !leftover.record.tree.empty() && fingerprint_tree(leftover.folder.staged()) == leftover.record.tree;
}

std::optional<FetchedAheadLeftover> take_fetched_ahead(const fs::path& install_location, const fs::path& elsewhere,
                                                      const std::optional<std::string>& version) {
  std::optional<FetchedAheadLeftover> found;
  for (const auto& [path, beside] : fetched_ahead_folders(install_location, elsewhere)) {
    auto folder = WorkingFolder::adopt(path, beside);
    if (!folder) continue;  // held: this run's own, or another process's
    auto record = read_fetch_ahead_record(path);
    // Without a wanted version, each folder that could be adopted is removed; with one, a second
    // match goes too, since only one can be continued.
    if (found || !record || !version || record->version != *version) {
      folder->remove();
      continue;
    }
    found.emplace(FetchedAheadLeftover{std::move(*folder), std::move(*record)});
  }
  return found;
}

}  // namespace korvanta::updater
