#pragma once
// What is at a path, told without following a symbolic link there.

#include <filesystem>

namespace korvanta::system {

// Whether anything (a link too, even one that leads nowhere) has the name `path`.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace korvanta::system
