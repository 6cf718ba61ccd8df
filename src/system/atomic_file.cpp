/*
 * Makes the parent folder, then leaves the replacement itself to write_file_durably.
 */
#include "system/atomic_file.h"

#include <system_error>

#include "system/durability.h"
#include "system/system_error.h"

namespace korvanta::system {

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents) {
  const std::filesystem::path folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists sets no error, so repeated calls pass here.
  if (ec) return os_error(ec.value(), "cannot create " + folder.string());
  return write_file_durably(file, contents);
}

}  // namespace korvanta::system
