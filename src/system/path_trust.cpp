/*
 * Decides whether a path, and each folder above it up to the root, is out of a given user's reach.
 * check_out_of_reach collects the user's groups once, then climbs level by level, weighing link
 * type, owner, access control list and mode bits; the first level that does not hold ends the walk
 * with an error naming it. other_writers reduces a list to what its mask leaves, and a list that
 * cannot be read fails the check instead of passing as one without writers.
 */
#include "system/path_trust.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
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
    // On a short buffer getgrouplist puts the needed count in n: with 100 groups, the first try at
    // 64 fails and the next uses 100. If n has not grown, the size doubles.
    count = n > count ? n : count * 2;
  }
  groups.assign(1, entry->pw_gid);
  return groups;
}

Error within_reach(const std::filesystem::path& path, const std::string& why) {
  return make_error("Refusing to install as the administrator: " + path.string() + " " + why,
                    ErrorKind::Permission);
}

std::string user_name(uid_t uid) {
  const struct passwd* entry = getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const struct group* entry = getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}

// Who besides the owner and everyone may write a file, by its access control list: the owning group, and
// the users and groups the list names, each only as far as the list's mask lets it. A file with no list
// beyond its mode bits, or on a file system without lists, has only the owning group's bit.
struct OtherWriters {
  bool owning_group = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

Result<OtherWriters> other_writers(const std::filesystem::path& path, const struct stat& st) {
  OtherWriters writers;
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    // ENOTSUP means the file system keeps no lists, so the mode bits tell everything; another
    // error is passed on.
    if (errno != ENOTSUP) return os_error(errno);
    writers.owning_group = (st.st_mode & S_IWGRP) != 0;
    return writers;
  }
  bool mask_allows = true;  // a list without a mask has no named entries
  bool unreadable = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = acl_get_entry(acl, which, &entry);
    if (got == 0) break;
    acl_tag_t tag;
    acl_permset_t permissions;
    if (got < 0 || acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) {
      unreadable = true;
      break;
    }
    const int writes = acl_get_perm(permissions, ACL_WRITE);
    if (writes < 0) {
      unreadable = true;
      break;
    }
    if (tag == ACL_MASK) mask_allows = writes == 1;
    // Where a list has a mask, the mode's group bits show that mask, so the owning group's right
    // is read from its own entry.
    if (tag == ACL_GROUP_OBJ) writers.owning_group = writes == 1;
    if ((tag == ACL_USER || tag == ACL_GROUP) && writes == 1) {
      // The qualifier is an allocated copy of the uid or gid, to be freed for each entry apart
      // from the list itself.
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) {
        unreadable = true;
        break;
      }
      if (tag == ACL_USER)
        writers.users.push_back(*static_cast<uid_t*>(qualifier));
      else
        writers.groups.push_back(*static_cast<gid_t*>(qualifier));
      acl_free(qualifier);
    }
  }
  // Kept before acl_free, which may change errno.
  const int err = errno;
  acl_free(acl);
  if (unreadable) return os_error(err != 0 ? err : EINVAL);
  // Applied after the loop, as the mask may come later than the entries it limits: a mask of r-x
  // clears the result even if a named user has rwx.
  if (!mask_allows) writers = OtherWriters{};
  return writers;
}

}  // namespace

Result<void> check_out_of_reach(const std::filesystem::path& path, uid_t user) {
  // The loop climbs by name up to the root folder, so it needs the whole path.
  if (!path.is_absolute()) return within_reach(path, "is not an absolute path");
  // For root the list stays empty, so users_group matches nothing; named users and groups other
  // than root's still fail.
  const std::vector<gid_t> groups = user == 0 ? std::vector<gid_t>{} : groups_of(user);
  auto users_group = [&](gid_t gid) { return std::find(groups.begin(), groups.end(), gid) != groups.end(); };
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    struct stat st;
    // lstat, so that a link is seen as a link and not judged by its target.
    if (lstat(at.c_str(), &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) return within_reach(at, "is a symbolic link");
    if (st.st_uid != 0) return within_reach(at, "does not belong to root");
    auto writers = other_writers(at, st);
    if (!writers) return writers.error();
    if (writers->owning_group && users_group(st.st_gid))
      return within_reach(at, "can be changed by a group of the user");
    for (const uid_t uid : writers->users)
      if (uid != 0)
        return within_reach(at, "gives the user " + user_name(uid) + " write access in its access control list");
    // Group 0 is let through unless the user belongs to it; another named group fails whether or
    // not the user is a member.
    for (const gid_t gid : writers->groups)
      if (gid != 0 || users_group(gid))
        return within_reach(at, "gives the group " + group_name(gid) + " write access in its access control list");
    // A folder with mode 1777 passes this test and one with 0777 fails; on a plain file the sticky
    // bit changes nothing.
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky_folder) return within_reach(at, "can be changed by everyone");
    // Tested last, so the root folder is checked too. It is also what ends the loop, since the
    // parent of "/" is "/" again.
    if (at == at.root_path()) return success();
  }
}

}  // namespace korvanta::system
