#pragma once
// Whether a file is out of a user's reach: what the privileged step checks before it trusts its own
// executable, and with it the install location it derives from that executable's path.

#include <sys/types.h>

#include <filesystem>

#include "common/result.h"

namespace korvanta::system {

// The file at `path` (an absolute path without symbolic links) and every folder above it must belong to
// root and be writable neither by a group `user` belongs to nor by everyone; a root-owned folder with the
// sticky bit may be writable by everyone (nobody can move another's entries in it). Their access control
// lists count as far as their mask lets them: the owning group's entry stands for its mode bits, and no
// entry may name a user other than root, or a group other than root's (nor root's when `user` is in it),
// with write. A folder's default list gives nobody access to it; what root creates below it never has
// group write, so the mask of what it hands down holds its entries back. Fails with a text naming the
// first path that does not hold.
Result<void> check_out_of_reach(const std::filesystem::path& path, uid_t user);

}  // namespace korvanta::system
