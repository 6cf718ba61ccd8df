#include "updater/fetch/archive_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "system/file_io.h"
#include "system/system_error.h"
#include "system/unique_fd.h"
#include "updater/install/space_check.h"

namespace korvanta::updater {
namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string status_failure(long status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + reason_phrase(status) + "`";
}

// A file written piece by piece; a short write is retried, a failing one reported in the system's words.
class OutputFile {
 public:
  static Result<OutputFile> create(const std::filesystem::path& path) {
    auto fd = system::UniqueFd::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!fd) return fd.error();
    return OutputFile(std::move(*fd));
  }

  Result<void> write_all(std::string_view piece) { return system::write_all(fd_.get(), piece); }

  // Empties the file, for a download that starts over.
  Result<void> restart() {
    if (ftruncate(fd_.get(), 0) != 0 || lseek(fd_.get(), 0, SEEK_SET) != 0) return system::os_error(errno);
    return success();
  }

  Result<void> finish() { return fd_.close(); }

 private:
  explicit OutputFile(system::UniqueFd fd) : fd_(std::move(fd)) {}
  system::UniqueFd fd_;
};

}  // namespace

std::optional<std::uint64_t> parse_content_length(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end()) return std::nullopt;
  std::string_view text = it->second;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> range_validator(const std::map<std::string, std::string>& headers) {
  if (auto etag = headers.find("etag"); etag != headers.end()) {
    // A weak tag may not be used in If-Range, and with a tag present a date may not either.
    if (etag->second.rfind("W/", 0) == 0 || etag->second.empty()) return std::nullopt;
    return etag->second;
  }
  auto modified = headers.find("last-modified");
  if (modified == headers.end() || modified->second.empty()) return std::nullopt;
  if (auto date = headers.find("date"); date != headers.end()) {
    const time_t changed = curl_getdate(modified->second.c_str(), nullptr);
    const time_t sent = curl_getdate(date->second.c_str(), nullptr);
    // Changed within the second the answer was sent: it may change again within it, so it is weak.
    if (changed != -1 && sent != -1 && sent - changed < 1) return std::nullopt;
  }
  return modified->second;
}

namespace {

// "bytes <first>-<last>/<length>": the first byte, and the whole length when it is given.
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> length;
};

std::optional<ContentRange> parse_content_range(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-range");
  if (it == headers.end()) return std::nullopt;
  std::string_view text = it->second;
  if (text.rfind("bytes ", 0) != 0) return std::nullopt;
  text.remove_prefix(6);
  ContentRange range;
  auto [dash, ec] = std::from_chars(text.data(), text.data() + text.size(), range.first);
  if (ec != std::errc() || dash == text.data() + text.size() || *dash != '-') return std::nullopt;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec2] = std::from_chars(text.data() + slash + 1, text.data() + text.size(), length);
  if (ec2 == std::errc() && end == text.data() + text.size()) range.length = length;
  return range;
}

// The most bytes the file may have.
std::uint64_t most_bytes(const SizeBounds& size) {
  return size.announced ? std::min(*size.announced, size.most) : size.most;
}

}  // namespace

std::string too_large_text(const SizeBounds& size) {
  if (size.announced && *size.announced <= size.most)
    return "The download is larger than the " + std::to_string(*size.announced) +
           " bytes that the update manifest announced, so it was stopped";
  return "The download is larger than " + size_text(size.most, /*round_up=*/false) +
         ", the most this version accepts, so it was stopped";
}

Result<DownloadedArchive> download_archive(const std::string& url, HeaderList headers, const HttpOptions& options,
                                           const std::filesystem::path& file, const ChunkCallback& on_chunk,
                                           const std::function<void()>& on_finished, const SizeBounds& size,
                                           const ResumeOptions& resume) {
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");
  const std::uint64_t most = most_bytes(size);
  auto output = OutputFile::create(file);
  if (!output) return output.error();

  HttpClient client(options);
  Blake2b512 hasher;
  std::uint64_t written = 0;   // bytes in the file, all of them hashed
  std::uint64_t reported = 0;  // bytes counted to on_chunk: a start from zero does not count them again
  std::optional<std::uint64_t> total;
  std::optional<std::string> validator;
  bool received_any = false;  // a first answer came: from then on a failure is worth another attempt
  int fruitless = 0;          // attempts in a row that added nothing

  auto start_over = [&]() -> Result<void> {
    if (written == 0) return success();
    if (auto emptied = output->restart(); !emptied) return emptied;
    hasher = Blake2b512();
    written = 0;
    return success();
  };

  for (;;) {
    // Without a validator there is no way to know the bytes on disk still belong to this file.
    if (!validator) {
      if (auto restarted = start_over(); !restarted) return restarted.error();
    }
    const bool ranged = written > 0;
    HeaderList sent = headers;
    if (ranged) {
      sent.emplace_back("Range", "bytes=" + std::to_string(written) + "-");
      sent.emplace_back("If-Range", *validator);
    }
    const std::uint64_t reported_before = reported;
    long status = 0;
    bool head_seen = false;
    bool other_range = false;          // a 206 that does not continue where the file ends
    std::optional<Error> write_error;  // the disk's failure, or a file past its bounds, ends the download at once

    auto response = client.get(
        url, sent,
        [&](const HttpResponse& head) {
          head_seen = true;
          status = head.status;
          if (!is_success(status)) return;
          if (ranged && status == 206) {
            auto range = parse_content_range(head.headers);
            if (!range || range->first != written) other_range = true;
            if (range && range->length) total = range->length;
            const auto rest = parse_content_length(head.headers);
            if ((range && range->length && *range->length > most) || (rest && *rest > most - written))
              write_error = make_error(too_large_text(size));
            return;
          }
          // The whole file: whatever was written before is no part of it.
          if (auto restarted = start_over(); !restarted) write_error = restarted.error();
          const auto length = parse_content_length(head.headers);
          if (length && *length > most) write_error = make_error(too_large_text(size));
          total = length ? length : size.announced;
          validator = range_validator(head.headers);
        },
        [&](std::string_view piece) -> Result<void> {
          if (!is_success(status)) return success();  // the body of a refusal is not the file
          if (write_error) return *write_error;
          if (other_range) return make_error("request or response body error");
          if (piece.size() > most - written) {
            write_error = make_error(too_large_text(size));
            return *write_error;
          }
          if (auto stored = output->write_all(piece); !stored) {
            write_error = stored.error();
            return stored;
          }
          hasher.update(piece);
          written += piece.size();
          if (written > reported) {
            const std::uint64_t fresh = written - reported;
            reported = written;
            if (on_chunk) on_chunk(static_cast<std::size_t>(fresh), total);
          }
          return success();
        });
    if (write_error) return *write_error;
    if (!head_seen && response) {
      head_seen = true;
      status = response->status;
    }
    Error failure = response ? Error{} : response.error();
    if (head_seen && !is_success(status)) {
      // A range the server cannot give (the file got shorter) is asked for whole; any other refusal
      // decides, even when its body then broke off.
      if (!(ranged && status == 416)) return make_error(status_failure(status));
      validator.reset();
      failure = make_error(status_failure(status));
    } else if (response && !other_range) {
      break;  // complete
    }
    if (other_range) validator.reset();  // that server's ranges cannot be trusted: start over
    if (!received_any && !head_seen) return failure;  // nothing answered at all: as the first try said
    received_any = true;

    // Progress is what no attempt had brought before: bytes fetched again after a start from zero do
    // not count, so a server that always breaks at the same place is given up on.
    fruitless = reported > reported_before ? 0 : fruitless + 1;
    if (fruitless > resume.attempts) return failure;
    // A pause that doubles while attempts add nothing: a server that is restarting gets time.
    const int doublings = std::min(fruitless, 16);
    std::this_thread::sleep_for(resume.first_pause * (1 << doublings));
  }

  if (auto closed = output->finish(); !closed) return closed.error();
  if (on_finished) on_finished();
  DownloadedArchive result;
  result.digest = hasher.finish();
  result.size = written;
  return result;
}

}  // namespace korvanta::updater
