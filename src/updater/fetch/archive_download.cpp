#include "updater/fetch/archive_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>
#include <utility>

#include "system/atomic_file.h"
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
  // The file an earlier run left (created when missing), its bytes hashed into `hasher` and the file
  // positioned at its end; with no hasher it is emptied. The size it had comes with it.
  static Result<std::pair<OutputFile, std::uint64_t>> reopen(const std::filesystem::path& path, Blake2b512* hasher) {
    auto fd = system::UniqueFd::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!fd) return fd.error();
    OutputFile file(std::move(*fd));
    if (!hasher) {
      if (auto emptied = file.restart(); !emptied) return emptied.error();
      return std::make_pair(std::move(file), std::uint64_t{0});
    }
    std::uint64_t size = 0;
    std::string buffer(1 << 20, '\0');
    for (;;) {
      auto n = system::read_some(file.fd_.get(), buffer.data(), buffer.size());
      if (!n) return n.error();
      if (*n == 0) break;
      hasher->update(std::string_view(buffer.data(), *n));
      size += *n;
    }
    return std::make_pair(std::move(file), size);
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

std::filesystem::path validator_file(const std::filesystem::path& file) {
  std::filesystem::path out = file;
  out += ".validator";
  return out;
}

namespace {

// What a download kept for the next run: the address on the first line, the validator on the second.
std::optional<std::string> saved_validator(const std::filesystem::path& file, const std::string& url) {
  std::ifstream in(validator_file(file));
  std::string saved_url, validator;
  if (!std::getline(in, saved_url) || !std::getline(in, validator) || saved_url != url || validator.empty())
    return std::nullopt;
  return validator;
}

// One download, in its named steps: the file opened (or taken up again), each attempt's head seen, each
// piece written, and the next attempt after a break.
class ResumableDownload {
 public:
  ResumableDownload(const std::string& url, HeaderList headers, const HttpOptions& options,
                    const std::filesystem::path& file, const ChunkCallback& on_chunk, const SizeBounds& size,
                    const ResumeOptions& resume, const DownloadControl& control)
      : url_(url), headers_(std::move(headers)), client_(options), file_(file), on_chunk_(on_chunk), size_(size),
        resume_(resume), control_(control), most_(most_bytes(size)) {
    if (!has_header(headers_, "Accept")) headers_.emplace_back("Accept", "application/octet-stream");
  }

  Result<DownloadedArchive> run() {
    if (auto opened = open(); !opened) return opened.error();
    for (;;) {
      if (stopped()) return stop_error();
      // Without a validator there is no way to know the bytes on disk still belong to this file.
      if (!validator_) {
        if (auto restarted = start_over(); !restarted) return restarted.error();
      }
      auto attempt = attempt_once();
      if (!attempt) return attempt.error();
      if (*attempt) break;  // complete
      if (auto next = next_attempt(); !next) return next.error();
    }
    if (auto closed = output_->finish(); !closed) return closed.error();
    if (control_.across_runs) (void)unlink(validator_file(file_).c_str());
    DownloadedArchive result;
    result.digest = hasher_.finish();
    result.size = written_;
    return result;
  }

 private:
  bool stopped() const { return control_.stopped && control_.stopped(); }
  static Error stop_error() { return make_error("The download was stopped", ErrorKind::Cancelled); }

  // The file, new; or, across runs, the one an earlier run left, hashed again up to where it ends.
  Result<void> open() {
    if (control_.across_runs) {
      validator_ = saved_validator(file_, url_);
      auto reopened = OutputFile::reopen(file_, validator_ ? &hasher_ : nullptr);
      if (!reopened) return reopened.error();
      output_.emplace(std::move(reopened->first));
      written_ = validator_ ? reopened->second : 0;
      if (written_ > most_) {
        validator_.reset();  // more than this file may have: not the file announced now
      }
      reported_ = written_;
      if (written_ > 0 && on_chunk_) on_chunk_(static_cast<std::size_t>(written_), size_.announced);
      return success();
    }
    auto created = OutputFile::create(file_);
    if (!created) return created.error();
    output_.emplace(std::move(*created));
    return success();
  }

  Result<void> start_over() {
    if (written_ == 0) return success();
    if (auto emptied = output_->restart(); !emptied) return emptied;
    hasher_ = Blake2b512();
    written_ = 0;
    return success();
  }

  // One request: true once the file is complete, false for a break worth another attempt.
  Result<bool> attempt_once() {
    ranged_ = written_ > 0;
    HeaderList sent = headers_;
    if (ranged_) {
      sent.emplace_back("Range", "bytes=" + std::to_string(written_) + "-");
      sent.emplace_back("If-Range", *validator_);
    }
    reported_before_ = reported_;
    status_ = 0;
    head_seen_ = false;
    other_range_ = false;
    write_error_.reset();

    auto response = client_.get(
        url_, sent, [&](const HttpResponse& head) { head_seen(head); },
        [&](std::string_view piece) -> Result<void> { return piece_written(piece); });
    if (write_error_) return *write_error_;
    failure_ = response ? Error{} : response.error();
    if (head_seen_ && !is_success(status_)) {
      // A range the server cannot give (the file got shorter) is asked for whole; any other refusal
      // decides, even when its body then broke off.
      if (!(ranged_ && status_ == 416)) return make_error(status_failure(status_));
      validator_.reset();
      failure_ = make_error(status_failure(status_));
    } else if (response && !other_range_) {
      return true;
    }
    if (other_range_) validator_.reset();  // that server's ranges cannot be trusted: start over
    if (!received_any_ && !head_seen_) return failure_;  // nothing answered at all: as the first try said
    received_any_ = true;
    return false;
  }

  void head_seen(const HttpResponse& head) {
    head_seen_ = true;
    status_ = head.status;
    if (!is_success(status_)) return;
    if (ranged_ && status_ == 206) {
      auto range = parse_content_range(head.headers);
      if (!range || range->first != written_) other_range_ = true;
      if (range && range->length) total_ = range->length;
      const auto rest = parse_content_length(head.headers);
      if ((range && range->length && *range->length > most_) || (rest && *rest > most_ - written_))
        write_error_ = make_error(too_large_text(size_));
      return;
    }
    // The whole file: whatever was written before is no part of it.
    if (auto restarted = start_over(); !restarted) write_error_ = restarted.error();
    const auto length = parse_content_length(head.headers);
    if (length && *length > most_) write_error_ = make_error(too_large_text(size_));
    total_ = length ? length : size_.announced;
    validator_ = range_validator(head.headers);
    if (control_.across_runs) keep_validator();
  }

  // The validator beside the file, for a run after this one; without one the next run begins anew.
  void keep_validator() {
    const auto kept = validator_file(file_);
    if (!validator_) {
      (void)unlink(kept.c_str());
      return;
    }
    // Best effort: without it the next run only downloads again.
    (void)system::replace_file_atomically(kept, url_ + "\n" + *validator_ + "\n");
  }

  Result<void> piece_written(std::string_view piece) {
    if (!is_success(status_)) return success();  // the body of a refusal is not the file
    if (write_error_) return *write_error_;
    if (stopped()) {
      write_error_ = stop_error();
      return *write_error_;
    }
    if (other_range_) return make_error("request or response body error");
    if (piece.size() > most_ - written_) {
      write_error_ = make_error(too_large_text(size_));
      return *write_error_;
    }
    if (auto stored = output_->write_all(piece); !stored) {
      write_error_ = stored.error();
      return stored;
    }
    hasher_.update(piece);
    written_ += piece.size();
    if (written_ > reported_) {
      const std::uint64_t fresh = written_ - reported_;
      reported_ = written_;
      if (on_chunk_) on_chunk_(static_cast<std::size_t>(fresh), total_);
    }
    return success();
  }

  // After a break: progress is what no attempt had brought before (bytes fetched again after a start
  // from zero do not count, so a server that always breaks at the same place is given up on), and the
  // pause doubles while attempts add nothing, so that a server that is restarting gets time.
  Result<void> next_attempt() {
    fruitless_ = reported_ > reported_before_ ? 0 : fruitless_ + 1;
    if (fruitless_ > resume_.attempts) return failure_;
    const int doublings = std::min(fruitless_, 16);
    const auto pause = resume_.first_pause * (1 << doublings);
    const auto until = std::chrono::steady_clock::now() + pause;
    // In short steps, so that a download that is to stop does not wait out its pause.
    while (std::chrono::steady_clock::now() < until) {
      if (stopped()) return stop_error();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
    }
    if (control_.on_retry) control_.on_retry(validator_ ? written_ : 0, failure_);
    return success();
  }

  const std::string& url_;
  HeaderList headers_;
  HttpClient client_;
  const std::filesystem::path& file_;
  const ChunkCallback& on_chunk_;
  const SizeBounds& size_;
  const ResumeOptions& resume_;
  const DownloadControl& control_;
  const std::uint64_t most_;
  std::optional<OutputFile> output_;
  Blake2b512 hasher_;
  std::uint64_t written_ = 0;   // bytes in the file, all of them hashed
  std::uint64_t reported_ = 0;  // bytes counted to on_chunk: a start from zero does not count them again
  std::uint64_t reported_before_ = 0;
  std::optional<std::uint64_t> total_;
  std::optional<std::string> validator_;
  bool received_any_ = false;  // a first answer came: from then on a failure is worth another attempt
  int fruitless_ = 0;          // attempts in a row that added nothing
  // The attempt under way.
  bool ranged_ = false;
  long status_ = 0;
  bool head_seen_ = false;
  bool other_range_ = false;           // a 206 that does not continue where the file ends
  std::optional<Error> write_error_;   // the disk's failure, or a file past its bounds, ends the download at once
  Error failure_;
};

}  // namespace

Result<DownloadedArchive> download_archive(const std::string& url, HeaderList headers, const HttpOptions& options,
                                           const std::filesystem::path& file, const ChunkCallback& on_chunk,
                                           const std::function<void()>& on_finished, const SizeBounds& size,
                                           const ResumeOptions& resume, const DownloadControl& control) {
  ResumableDownload download(url, std::move(headers), options, file, on_chunk, size, resume, control);
  auto done = download.run();
  if (done && on_finished) on_finished();
  return done;
}

}  // namespace korvanta::updater
