#pragma once
// Replacing a small file of this program's own data so that a crash or a power cut leaves either the old
// contents or the new ones, never a part (write_file_durably in durability.h), in a folder made if need be.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace korvanta::system {

// Creates the folder when it is missing. The file gets mode 0600 (before the umask).
Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents);

}  // namespace korvanta::system
