#pragma once
// Opening a file below a folder without following any symbolic link on the way, so that a path that
// names something inside a bundle can only reach something inside it.

#include <string>

namespace korvanta::system {

// Opens `path` ("/"-separated, relative) below the folder `dir_fd` for reading, following no symbolic
// link in any component. Linux resolves it in one call (openat2 with RESOLVE_NO_SYMLINKS and
// RESOLVE_BENEATH); where that is missing, component by component with O_NOFOLLOW. Returns the file
// descriptor, or -1 with errno set.
int open_beneath(int dir_fd, const std::string& path);

}  // namespace korvanta::system
