/*
 * Answers by lstat alone, so a failure of any kind counts as absent.
 */
#include "system/file_status.h"

#include <sys/stat.h>

namespace korvanta::system {

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace korvanta::system
