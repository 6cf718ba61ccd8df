/*
 * Runs a worker thread that reads and inflates a gzip file while the caller consumes the result. A
 * fixed set of blocks circulates: the worker takes one from free_, fills it and puts it in
 * filled_; next() lends it out and returns it to free_ at the following call. One mutex guards the
 * queues and flags, and one condition variable wakes both sides. A failure is kept until the
 * blocks inflated before it have been read.
 */
#include "updater/stage/gzip_reader.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/system_error.h"

namespace korvanta::updater {
namespace {

constexpr std::size_t kBlockSize = 1024 * 1024;
// One block more than this exists, for the one lent to the caller: five of 1 MiB in all, the one
// being filled included.
constexpr std::size_t kBlocksAhead = 4;

std::string inflate_error(int code) {
  switch (code) {
    case ISAL_INCORRECT_CHECKSUM: return "The update archive is damaged: its gzip checksum does not match";
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD: return "The update archive is not a gzip file";
    default: return "The update archive is damaged: invalid compressed data";
  }
}

class ThreadedGzipReader final : public GzipReader {
 public:
  explicit ThreadedGzipReader(int fd) : fd_(fd) {
    for (std::size_t i = 0; i < kBlocksAhead + 1; ++i) free_.emplace_back(kBlockSize, '\0');
    // Started in the body, when the mutex and queues declared after worker_ already exist.
    worker_ = std::thread([this] { inflate_all(); });
  }

  ~ThreadedGzipReader() override {
    {
      // Wakes a worker that waits for a free block; a busy one notices at its next take_free. The
      // descriptor stays open until the join, as the worker reads from it.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    close(fd_);  // read-only
  }

  Result<std::string_view> next() override {
    std::unique_lock lock(mutex_);
    if (current_) {
      free_.push_back(std::move(*current_));
      current_.reset();
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return !filled_.empty() || finished_; });
    // Filled blocks go out before an error or the end is reported. Data therefore arrives before
    // the checksum at the end of the stream is known to match, and only the empty view says that
    // the whole was good.
    if (!filled_.empty()) {
      current_ = std::move(filled_.front().first);
      const std::size_t size = filled_.front().second;
      filled_.pop_front();
      return std::string_view(current_->data(), size);
    }
    if (error_) return make_error(*error_);
    return std::string_view();
  }

 private:
  // Waits for a free block; false when the reader is going away.
  bool take_free(std::string& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || stopping_; });
    if (stopping_) return false;
    block = std::move(free_.front());
    free_.pop_front();
    return true;
  }

  void hand_over(std::string block, std::size_t size) {
    std::lock_guard lock(mutex_);
    filled_.emplace_back(std::move(block), size);
    changed_.notify_all();
  }

  void finish(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }

  // Keeps what is left of the input and reads more after it; false at the end of the file or on an
  // error (then `read_error` is set).
  bool refill(inflate_state& state, std::vector<std::uint8_t>& input, std::optional<int>& read_error) {
    // Called with at most one byte left, so the buffer has room and a read of 0 can only mean the
    // end of the file. That byte moves to the front so that the next read continues it.
    if (state.avail_in > 0 && state.next_in != input.data()) std::memmove(input.data(), state.next_in, state.avail_in);
    ssize_t n;
    do n = read(fd_, input.data() + state.avail_in, input.size() - state.avail_in);
    while (n < 0 && errno == EINTR);
    if (n < 0) read_error = errno;
    state.next_in = input.data();
    if (n > 0) state.avail_in += static_cast<std::uint32_t>(n);
    return n > 0;
  }

  // The worker: inflates member after member (gzip allows several in a row; bytes after the last one
  // that start no member are ignored, as gzip does) and hands out full blocks.
  void inflate_all() {
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP;
    std::vector<std::uint8_t> input(kBlockSize);
    std::optional<int> read_error;
    bool end_of_file = false;
    std::string block;
    std::size_t used = 0;
    if (!take_free(block)) return;

    for (;;) {
      // The first member skips this block and is judged by isal_inflate itself. A later one must
      // start with the bytes 1f 8b, which two reads may split, hence the loop until two bytes are
      // there.
      if (state->block_state == ISAL_BLOCK_FINISH) {
        while (state->avail_in < 2 && !end_of_file) end_of_file = !refill(*state, input, read_error);
        if (read_error) return finish(system::error_text(*read_error));
        if (state->avail_in < 2 || state->next_in[0] != 0x1f || state->next_in[1] != 0x8b) break;
        isal_inflate_reset(state.get());
        state->crc_flag = ISAL_GZIP;
      }
      if (state->avail_in == 0) {
        if (end_of_file || !refill(*state, input, read_error)) {
          if (read_error) return finish(system::error_text(*read_error));
          // An empty file ends here with no output and no header read, so it counts as no gzip
          // file rather than a damaged one.
          return finish(state->total_out == 0 && state->block_state == ISAL_BLOCK_NEW_HDR
                            ? "The update archive is not a gzip file"
                            : "The update archive is damaged: it ends too early");
        }
      }
      // A block may take several rounds to fill; used is where the next output goes. For 2.5 MiB
      // of data two full blocks are handed over in the loop and 524288 bytes after it.
      state->next_out = reinterpret_cast<std::uint8_t*>(block.data()) + used;
      state->avail_out = static_cast<std::uint32_t>(block.size() - used);
      const int rc = isal_inflate(state.get());
      if (rc < 0) return finish(inflate_error(rc));
      used = block.size() - state->avail_out;
      if (used == block.size()) {
        hand_over(std::move(block), used);
        used = 0;
        if (!take_free(block)) return;
      }
    }
    if (used > 0) hand_over(std::move(block), used);
    finish(std::nullopt);
  }

  int fd_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> free_;
  std::deque<std::pair<std::string, std::size_t>> filled_;
  std::optional<std::string> current_;
  bool finished_ = false;
  bool stopping_ = false;
  std::optional<std::string> error_;
};

}  // namespace

Result<std::unique_ptr<GzipReader>> GzipReader::open(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system::os_error(errno);
  // Starting a std::thread throws when the system gives none; the reader's destructor does not run
  // then, so the descriptor is closed here.
  try {
    return std::unique_ptr<GzipReader>(std::make_unique<ThreadedGzipReader>(fd));
  } catch (const std::system_error& e) {
    close(fd);  // read-only
    return make_error(e.what());
  }
}

}  // namespace korvanta::updater
