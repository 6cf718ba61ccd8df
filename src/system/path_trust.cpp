#include "system/path_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "system/system_error.h"

namespace korvanta::system {
namespace {

std::vector<gid_t> groups_of(uid_t user) {
  std::vector<gid_t> groups;
  const struct passwd* entry = getpwuid(user);
  if (entry == nullptr) return groups;
  int count = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    count = n > count ? n : count * 2;
  }
  groups.assign(1, entry->pw_gid);
  return groups;
}

Error within_reach(const std::filesystem::path& path, const char* why) {
  return make_error("Refusing to install as the administrator: " + path.string() + " " + why,
                    ErrorKind::Permission);
}

}  // namespace

Result<void> check_out_of_reach(const std::filesystem::path& path, uid_t user) {
  if (!path.is_absolute()) return within_reach(path, "is not an absolute path");
  const std::vector<gid_t> groups = user == 0 ? std::vector<gid_t>{} : groups_of(user);
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) return within_reach(at, "is a symbolic link");
    if (st.st_uid != 0) return within_reach(at, "does not belong to root");
    const bool group_writable = (st.st_mode & S_IWGRP) != 0 &&
                                std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    if (group_writable) return within_reach(at, "can be changed by a group of the user");
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky_folder) return within_reach(at, "can be changed by everyone");
    if (at == at.root_path()) return success();
  }
}

}  // namespace korvanta::system
