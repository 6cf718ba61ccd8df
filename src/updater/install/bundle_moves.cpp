#include "updater/install/bundle_moves.h"

#include <sys/stat.h>
#include <unistd.h>

#include "system/directory_swap.h"

namespace korvanta::updater {

namespace fs = std::filesystem;

ReplaceOperations ReplaceOperations::system() {
  ReplaceOperations ops;
  ops.exchange = &system::exchange_paths;
  ops.rename = &system::rename_path;
  return ops;
}

std::optional<mode_t> make_movable(const fs::path& bundle) {
  struct stat st;
  if (lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
  if ((st.st_mode & S_IWUSR) != 0) return std::nullopt;
  if (chmod(bundle.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return std::nullopt;  // the move then fails
  return st.st_mode & 07777;
}

void restore_mode(const fs::path& path, std::optional<mode_t> mode) {
  // Failing, the bundle only keeps its owner's write permission, which it had before it was installed.
  if (mode) (void)chmod(path.c_str(), *mode);
}

int put_back_old_bundle(const ReplaceOperations& ops, const fs::path& kept, const fs::path& location,
                        const fs::path& aside) {
  const auto location_mode = make_movable(location);
  // Once moved, the bundle that was at the location only waits to be removed: its mode stays writable.
  int err = ops.exchange(kept, location);
  if (err == 0) return 0;
  if (!system::exchange_unsupported(err)) {
    restore_mode(location, location_mode);
    return err;
  }
  if ((err = ops.rename(location, aside)) != 0) {
    restore_mode(location, location_mode);
    return err;
  }
  if ((err = ops.rename(kept, location)) != 0) {
    // The bundle that was there goes back rather than leaving no bundle at all.
    if (ops.rename(aside, location) == 0) restore_mode(location, location_mode);
    return err;
  }
  return 0;
}

}  // namespace korvanta::updater
