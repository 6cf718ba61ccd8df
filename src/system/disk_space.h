#pragma once
// What a file system still has room for, and what a tree of files takes on it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace korvanta::system {

// The bytes a process without special rights may still write on the file system that holds `path`
// (statvfs: its available blocks, not the ones kept for root).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The file system `path` lies on (its device), to tell whether two folders share one.
Result<dev_t> file_system_of(const std::filesystem::path& path);

// The bytes the tree at `root` takes on disk: the blocks of every file, folder and link in it, each file
// with several hard links in the tree counted once; links are not followed, and what cannot be read is
// left out.
std::uint64_t bytes_on_disk(const std::filesystem::path& root);

}  // namespace korvanta::system
