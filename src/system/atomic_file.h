#pragma once
// Replacing a small file so that a crash or a power cut leaves either the old contents or the new ones,
// never a part: the new contents go to a temporary file beside it, are synced, and are renamed over it;
// then the folder is synced, so that the rename itself lasts.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace korvanta::system {

// Creates the folder when it is missing. The file gets mode 0600 (before the umask).
Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents);

}  // namespace korvanta::system
