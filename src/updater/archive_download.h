#pragma once
// Downloading an update archive: the body goes straight to a file as it arrives and is hashed in the
// same pass, so memory does not grow with the archive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "updater/http_client.h"
#include "updater/minisign.h"

namespace korvanta::updater {

struct DownloadedArchive {
  Blake2bDigest digest;  // BLAKE2b-512 of the whole file
  std::uint64_t size = 0;
};

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// GET `url` into `file` (created, must not exist yet). on_chunk gets every piece's length and the
// length the server announced; on_finished is called once the body is complete. Errors: the HTTP
// client's texts, "`Download request failed with status: <code> <reason>`" (backquotes included) for a
// status outside 200 to 299, or the system's text when the file cannot be written (a full disk).
Result<DownloadedArchive> download_archive(const std::string& url, HeaderList headers, const HttpOptions& options,
                                           const std::filesystem::path& file, const ChunkCallback& on_chunk,
                                           const std::function<void()>& on_finished);

// Content-Length as a plain unsigned decimal number, optionally preceded by "+"; otherwise absent.
std::optional<std::uint64_t> parse_content_length(const std::map<std::string, std::string>& headers);

}  // namespace korvanta::updater
