/*
 * Opens a path below a folder descriptor with one openat2 call where the kernel offers it, and
 * otherwise walks there with one openat per component.
 */
#include "system/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace korvanta::system {

int open_beneath(int dir_fd, const std::string& path) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);  // EPERM: a seccomp filter
#endif
  int at = dir_fd;
  int held = -1;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string part = path.substr(start, last ? std::string::npos : slash - start);
    // An empty part comes from an empty path or a leading, doubled or trailing slash, so "/etc" is
    // refused at its first part.
    if (part.empty() || part == "..") {
      if (held >= 0) close(held);
      errno = EINVAL;
      return -1;
    }
    // O_NOFOLLOW covers just the last component of a call, hence one call per part: in "a/b/c", a
    // and b must be folders.
    const int next = openat(at, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    const int saved = errno;
    // `held` starts at -1 and takes only descriptors opened here, so the caller's dir_fd is not
    // closed.
    if (held >= 0) close(held);
    errno = saved;
    if (next < 0 || last) return next;
    held = at = next;
    start = slash + 1;
  }
}

}  // namespace korvanta::system
