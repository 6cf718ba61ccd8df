#include "system/append_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "system/unique_fd.h"

namespace korvanta::system {
namespace fs = std::filesystem;

// Named, not anonymous: the library is built as one unit, beside files with helpers of the same names.
namespace append_log_detail {

// How long an append waits for another writer's lock: a holder keeps it for one write, so this is only
// reached when something is wrong, and then the line is dropped rather than the update held up.
constexpr auto kLockLimit = std::chrono::seconds(2);

// The folder, made with its missing parents (mode 0700 each, as the XDG base directories want them), and
// opened without following a link at its own name.
int open_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// O_NONBLOCK: a FIFO at the file's name must not hold the writer; a regular file is not affected.
int open_log(int folder, const std::string& name) {
  return ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

bool lock_within_limit(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockLimit;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

bool regular(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode); }

}  // namespace append_log_detail

AppendLog::AppendLog(fs::path file, std::uint64_t cap) : file_(std::move(file)), cap_(cap) {}

void AppendLog::append(std::string_view line) const noexcept {
  using namespace append_log_detail;
  try {
    std::string text(line.substr(0, kMaxLine));
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    text += '\n';

    const std::string name = file_.filename().string();
    if (name.empty()) return;
    UniqueFd folder(open_folder(file_.parent_path().empty() ? fs::path(".") : file_.parent_path()));
    if (!folder) return;
    UniqueFd lock(::openat(folder.get(), (name + ".lock").c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat st {};
    if (!lock || !regular(lock.get(), st) || !lock_within_limit(lock.get())) return;

    UniqueFd out(open_log(folder.get(), name));
    if (!out || !regular(out.get(), st)) return;
    // Full: this file becomes the older one. Under the lock nobody else writes or rotates meanwhile, so
    // the size read here is the file's, and the next writer finds the new, short one.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + text.size() > cap_) {
      if (::renameat(folder.get(), name.c_str(), folder.get(), (name + ".1").c_str()) != 0) return;
      out.reset(open_log(folder.get(), name));
      if (!out || !regular(out.get(), st)) return;
    }
    // One write: the line is in the file whole or not at all (a full disk may cut it; nothing to do then).
    ssize_t written;
    do written = ::write(out.get(), text.data(), text.size());
    while (written < 0 && errno == EINTR);
  } catch (...) {
    // Out of memory for a line: the line is lost, nothing else.
  }
}

}  // namespace korvanta::system
