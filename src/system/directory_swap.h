#pragma once
// Swapping two directory entries in one atomic step: renameat2 with RENAME_EXCHANGE here; renamex_np
// with RENAME_SWAP on macOS.

#include <filesystem>

namespace korvanta::system {

// Exchanges the entries at `a` and `b` (both must exist). Returns 0 or an errno value.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// True for the errors that mean "this file system cannot swap" rather than "this swap failed".
bool exchange_unsupported(int error_number);

// A plain rename. Returns 0 or an errno value.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvanta::system
