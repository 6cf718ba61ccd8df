/*
 * Estimates how many bytes an installation writes into which folders, then holds the sums against
 * the free space. Needs are grouped by device number, not by path, because two folders on one file
 * system draw on the same room. The refusal takes its figures from size_text, which rounds the two
 * sides in opposite directions.
 */
#include "updater/install/space_check.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "system/disk_space.h"

namespace korvanta::updater {

std::vector<SpaceNeed> space_for_installation(const std::filesystem::path& install_location,
                                              std::optional<std::uint64_t> archive_size, const WorkingFolder& folder) {
  const std::uint64_t archive = archive_size.value_or(0);
  const std::uint64_t installed = system::bytes_on_disk(install_location);
  // With a 50 MB archive and a 200 MB installed bundle this asks for 50 + 200 + 20 = 270 MB.
  std::vector<SpaceNeed> needs = {{install_location.parent_path(), archive + installed + installed / 10}};
  if (!folder.on_install_file_system()) needs.push_back({folder.path().parent_path(), archive});
  return needs;
}

Result<void> check_free_space(const std::vector<SpaceNeed>& needs, const FreeSpaceProbe& probe) {
  // Each file system once, under the first folder that names it.
  struct Total {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
  };
  std::map<dev_t, Total> totals;
  std::vector<dev_t> order;
  for (const auto& need : needs) {
    auto device = system::file_system_of(need.folder);
    if (!device) continue;
    auto [it, fresh] = totals.try_emplace(*device, Total{need.folder, 0});
    // The map sorts by device number; this list keeps the order of the needs, so the refusal names
    // the first folder that falls short.
    if (fresh) order.push_back(*device);
    it->second.bytes += need.bytes;
  }
  for (dev_t device : order) {
    const Total& total = totals[device];
    auto free = probe(total.folder);
    if (!free || *free >= total.bytes) continue;
    return make_error("There is not enough free space in " + total.folder.string() + " for the update: it needs " +
                          size_text(total.bytes, true) + ", and only " + size_text(*free, false) + " are free",
                      ErrorKind::NoSpace);
  }
  return success();
}

std::string size_text(std::uint64_t bytes, bool round_up) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  constexpr double kKiB = 1024.0;
  const char* unit = "KiB";
  double scale = kKiB;
  if (bytes >= std::uint64_t{1} << 30) {
    unit = "GiB";
    scale = kKiB * kKiB * kKiB;
  } else if (bytes >= std::uint64_t{1} << 20) {
    unit = "MiB";
    scale = kKiB * kKiB;
  }
  // Rounding works on whole tenths: 1100 bytes are 10.74 tenths of a KiB, so a need reads "1.1
  // KiB" and free space "1.0 KiB".
  const double tenths = static_cast<double>(bytes) * 10.0 / scale;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", (round_up ? std::ceil(tenths) : std::floor(tenths)) / 10.0, unit);
  return text;
}

}  // namespace korvanta::updater
