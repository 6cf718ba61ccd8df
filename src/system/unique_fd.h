#pragma once
// The one owner of an open file descriptor: closed when the owner goes, moved but never copied. A
// descriptor that was written to is closed with close(), which reports what the system found on closing;
// one that was only read, or was synced before, may just go (nothing can be lost then).

#include <filesystem>

#include <sys/types.h>

#include "common/result.h"

namespace korvanta::system {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // open(2): the owner of the descriptor, or the error it failed with.
  static Result<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (if any, ignoring what close says) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes it now and says whether the close failed; an interrupted close has closed it all the same.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Both ends of a pipe(2), each close-on-exec unless `flags` says otherwise (pipe2's flags).
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> open_pipe(int flags);

}  // namespace korvanta::system
