// UpdateService::download_and_install: download the archive into memory (hashing it as it arrives),
// verify its minisign signature and signed version, and only then unpack it and replace the bundle.

#include <cctype>
#include <charconv>
#include <string>
#include <utility>

#include "common/executor.h"
#include "updater/bundle_replace.h"
#include "updater/minisign.h"
#include "updater/update_service.h"

namespace korvanta::updater {
namespace {

bool has_accept_header(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // Besides sorting out other names early, this keeps the index below within the six letters of
    // "accept".
    if (name.size() != 6) continue;
    bool same = true;
    for (std::size_t i = 0; i < 6 && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == "accept"[i];
    if (same) return true;
  }
  return false;
}

// A plain unsigned decimal number, optionally preceded by "+"; anything else counts as absent.
std::optional<std::uint64_t> parse_content_length(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end()) return std::nullopt;
  std::string_view text = it->second;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters as in "123abc" and values beyond 64 bits both count as absent, so progress
  // is reported without a total.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string status_failure(long status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + reason_phrase(status) + "`";
}

// `digest` covers exactly the bytes in `body`, so the signature check needs no second pass over
// the archive.
struct Download {
  std::string body;
  Blake2bDigest digest{};
};

// Blocks until the transfer ends. `on_chunk` gets the size of each accepted piece, not a running
// sum, and `on_finished` runs once, only after a successful transfer.
Result<Download> download(const AvailableUpdate& update,
                          const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                          const std::function<void()>& on_finished) {
  HeaderList headers = update.headers;
  // An Accept header that came with the update is left as it is, whatever its letter case.
  if (!has_accept_header(headers)) headers.emplace_back("Accept", "application/octet-stream");

  HttpClient client;
  Download result;
  Blake2b512 hasher;
  long status = 0;
  bool head_seen = false;
  std::optional<std::uint64_t> total;

  auto response = client.get(
      update.download_url, headers,
      [&](const HttpResponse& head) {
        head_seen = true;
        // Recorded before the body arrives, because the piece callback needs the status to decide
        // whether to keep what it gets.
        status = head.status;
        total = parse_content_length(head.headers);
      },
      [&](std::string_view piece) {
        if (!is_success(status)) return;  // the body of a refusal is not the archive
        // Body and hasher must take the same pieces in the same order, or the digest would no
        // longer describe the body.
        result.body.append(piece);
        hasher.update(piece);
        if (on_chunk) on_chunk(piece.size(), total);
      });
  if (!response) {
    // A refusal decides even when its body then broke off.
    if (head_seen && !is_success(status)) return make_error(status_failure(status));
    return response.error();
  }
  if (!head_seen) status = response->status;
  if (!is_success(status)) return make_error(status_failure(status));

  // Means only that the bytes have arrived; verification and installation come afterwards and can
  // still fail.
  if (on_finished) on_finished();
  result.digest = hasher.finish();
  return result;
}

}  // namespace

std::future<Result<void>> UpdateService::download_and_install(
    const AvailableUpdate& update, std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk,
    std::function<void()> on_finished) const {
  // Everything the task needs is captured by value, so it uses neither `this` nor the caller's
  // `update` after this function has returned. The callbacks run inside the task.
  return Executor::shared().submit([update, on_chunk = std::move(on_chunk), on_finished = std::move(on_finished),
                                    pubkey = settings_.pubkey, admin = admin_]() -> Result<void> {
    auto archive = download(update, on_chunk, on_finished);
    if (!archive) return archive.error();

    // Nothing touches the disk before this has passed.
    if (auto verified = verify_update(pubkey, update.signature, archive->body, archive->digest, update.version);
        !verified) {
      return verified;
    }
    // Passes on the very string that was hashed on arrival and checked above. Fetching or reading
    // the archive anew here would break the tie between what was verified and what is installed.
    return install_update(archive->body, update.install_location, admin);
  });
}

}  // namespace korvanta::updater
