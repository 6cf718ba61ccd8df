#pragma once
// The moves of a bundle into and out of the install location, shared by the installation, its roll-back
// and the sweep of what interrupted ones left: where the file system offers it, one atomic exchange of two
// names; otherwise two renames.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace korvanta::updater {

// The file-system moves; each returns 0 or an errno value. Tests substitute them to reach paths a machine
// does not offer by itself (a file system that cannot swap, a move that fails).
struct ReplaceOperations {
  std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;

  static ReplaceOperations system();
};

// A directory moves into another folder only if its owner may write it (its ".." entry changes). A bundle
// whose own folder is read-only is made writable for the move; the returned mode puts it back should the
// move not happen.
std::optional<mode_t> make_movable(const std::filesystem::path& bundle);
void restore_mode(const std::filesystem::path& path, std::optional<mode_t> mode);

// Puts `kept`, the old bundle waiting in a working folder, back at `location`, and the bundle there into
// the same working folder: by one exchange (it then has the name `kept` had), or where the file system
// cannot, renamed to `aside`, then `kept` into its place, and renamed back should that fail. Returns 0 or
// the errno value of the move that failed; the location then holds what it held, or, should even the way
// back fail, nothing (a state the sweep undoes: the old bundle still waits at `kept`). Nothing is synced.
int put_back_old_bundle(const ReplaceOperations& ops, const std::filesystem::path& kept,
                        const std::filesystem::path& location, const std::filesystem::path& aside);

}  // namespace korvanta::updater
