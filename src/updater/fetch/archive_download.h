#pragma once
// Downloading an update archive (or any file checked by a hash over its whole content): the body goes
// straight to a file as it arrives and is hashed in the same pass, so memory does not grow with the file.
// A transfer that breaks is taken up again from the bytes already written, where the server can say that
// the file is still the same one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/build_settings.h"
#include "updater/fetch/http_client.h"
#include "updater/fetch/minisign.h"

namespace korvanta::updater {

struct DownloadedArchive {
  Blake2bDigest digest;  // BLAKE2b-512 of the whole file
  std::uint64_t size = 0;
};

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// What is known of the file's size before it arrives. The manifest that announces a size is not signed, so
// the same server writes it: it bounds the download, and the build's limit bounds it too.
struct SizeBounds {
  // The size the manifest announced: the most bytes accepted, and the progress total when the server
  // names none.
  std::optional<std::uint64_t> announced;
  // The most bytes accepted whatever is announced.
  std::uint64_t most = build_settings::kMaxUpdateBytes;
};

// How a broken transfer (a reset or closed connection, the stall limit, a body shorter than announced)
// is taken up again.
struct ResumeOptions {
  // Further attempts in a row that add no byte to the file before the download gives up; an attempt
  // that adds bytes starts the count afresh.
  int attempts = 5;
  // The pause before the first further attempt; it doubles with every attempt in a row that added nothing.
  std::chrono::milliseconds first_pause{1000};
};

// A download kept across runs of the program, and stopped when the program ends.
struct DownloadControl {
  // Across runs of the program: the validator is kept beside the file (`<file>.validator`, with the
  // address it is for), and a file already there with one for the same address is taken up again where
  // it ends: its bytes are hashed anew and the rest asked for with a range. A file without one is begun
  // anew. Otherwise the file must not exist yet, and a transfer is taken up again only within this call.
  bool across_runs = false;
  // Asked before every attempt and at every piece: true ends the download at once with an error of kind
  // Cancelled ("The download was stopped"), leaving the file (and its validator) as it is.
  std::function<bool()> stopped;
  // Told before each further attempt: the byte it asks from (0: from the start) and why the last one
  // ended.
  std::function<void(std::uint64_t from, const Error& why)> on_retry;
};

// Where a download across runs keeps the validator of `file`.
std::filesystem::path validator_file(const std::filesystem::path& file);

// GET `url` into `file` (created, must not exist yet, unless `control.across_runs`). A broken transfer is resumed with
// `Range: bytes=<written>-` and `If-Range: <validator>`: the strong ETag the server gave, else its
// Last-Modified date when that is a strong validator; with a weak ETag or none of them the download starts
// over. A 200 answer to such a request (the file changed, or the server ignores ranges) starts over from
// zero as well; the file and its hash are then begun anew.
//
// The file never grows beyond the smaller of `size.announced` and `size.most`: an answer that says it is
// longer is refused before its body, and a body that goes on is cut off at that length. The bytes on disk
// from earlier attempts count.
//
// on_chunk gets every piece's length and the whole file's length as the server announced it (without
// one, the announced size); after a start from zero, bytes already counted are not counted again, so the
// sum of the pieces is the file's length. on_finished is called once the body is complete. Errors: the
// HTTP client's texts (for a transfer that still breaks after the attempts, the last one's),
// "`Download request failed with status: <code> <reason>`" (backquotes included) for a status outside
// 200 to 299, too_large_text() for a file past its bounds, or the system's text when the file cannot be
// written (a full disk).
Result<DownloadedArchive> download_archive(const std::string& url, HeaderList headers, const HttpOptions& options,
                                           const std::filesystem::path& file, const ChunkCallback& on_chunk,
                                           const std::function<void()>& on_finished, const SizeBounds& size = {},
                                           const ResumeOptions& resume = {}, const DownloadControl& control = {});

// Why a download past its bounds was stopped: "The download is larger than the <N> bytes that the update
// manifest announced, so it was stopped", or, where the build's limit is the smaller bound (or no size was
// announced), "The download is larger than <size>, the most this version accepts, so it was stopped".
std::string too_large_text(const SizeBounds& size);

// The value for If-Range from a full answer's headers: a strong ETag; else Last-Modified, unless the
// answer's Date shows it to be weak (less than a second later); none for a weak ETag.
std::optional<std::string> range_validator(const std::map<std::string, std::string>& headers);

// Content-Length as a plain unsigned decimal number, optionally preceded by "+"; otherwise absent.
std::optional<std::uint64_t> parse_content_length(const std::map<std::string, std::string>& headers);

}  // namespace korvanta::updater
