/*
 * Streams an HTTP body into a newly created file and hashes it on the way. download_archive
 * creates the file before it sends the request; the head callback then stores the status and the
 * announced length, and the body callback writes, hashes, counts and reports each piece in that
 * order. Both share local variables with the code after the request, which checks the status,
 * closes the file and takes the digest.
 */
#include "updater/archive_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "system/system_error.h"

namespace korvanta::updater {
namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string status_failure(long status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + reason_phrase(status) + "`";
}

// A file written piece by piece; a short write is retried, a failing one reported in the system's words.
class OutputFile {
 public:
  // O_EXCL makes an existing file an error instead of overwriting it.
  static Result<OutputFile> create(const std::filesystem::path& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(system::error_text(errno));
    return OutputFile(fd);
  }
  OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) close(fd_);
  }

  Result<void> write_all(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(system::error_text(errno));
      }
      // After a short write the rest is offered again: 600 of 1000 bytes taken leave 400 for the
      // next turn.
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return success();
  }

  Result<void> finish() {
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the number a second time,
    // even after an error.
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) return make_error(system::error_text(errno));
    return success();
  }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::optional<std::uint64_t> parse_content_length(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end()) return std::nullopt;
  std::string_view text = it->second;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A digit must follow the optional plus: "+42" gives 42, while "+-1" and "++1" count as absent.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text after the digits, or a number too large for 64 bits, also counts as absent.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<DownloadedArchive> download_archive(const std::string& url, HeaderList headers, const HttpOptions& options,
                                           const std::filesystem::path& file, const ChunkCallback& on_chunk,
                                           const std::function<void()>& on_finished) {
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");
  auto output = OutputFile::create(file);
  if (!output) return output.error();

  HttpClient client(options);
  Blake2b512 hasher;
  DownloadedArchive result;
  long status = 0;
  bool head_seen = false;
  std::optional<std::uint64_t> total;

  auto response = client.get(
      url, headers,
      [&](const HttpResponse& head) {
        head_seen = true;
        status = head.status;
        total = parse_content_length(head.headers);
      },
      [&](std::string_view piece) -> Result<void> {
        if (!is_success(status)) return success();  // the body of a refusal is not the archive
        // Written first: a piece that fails to reach the file is neither hashed nor counted.
        if (auto written = output->write_all(piece); !written) return written;
        hasher.update(piece);
        result.size += piece.size();
        if (on_chunk) on_chunk(piece.size(), total);
        return success();
      });
  if (!response) {
    // A refusal decides even when its body then broke off.
    if (head_seen && !is_success(status)) return make_error(status_failure(status));
    return response.error();
  }
  if (!head_seen) status = response->status;
  if (!is_success(status)) return make_error(status_failure(status));
  // Closing can still report a write error, so it comes before on_finished announces completion.
  if (auto closed = output->finish(); !closed) return closed.error();

  if (on_finished) on_finished();
  result.digest = hasher.finish();
  return result;
}

}  // namespace korvanta::updater
