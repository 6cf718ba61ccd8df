// Unpacking real gzip tar archives: made by the `tar` command from a tree on disk, or entry by entry
// with libarchive for the hostile ones that `tar` would not write. (The gzip layer alone:
// gzip_reader_test.cpp.)

#include <gtest/gtest.h>

#include "install_fixtures.h"
#include "updater/stage/unpack.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using testing::make_tgz;
using testing::pack_sample_bundle;
using testing::mode_of;
using testing::ScratchDir;
using testing::snapshot;
using testing::TarEntry;

// unpack_archive reads from a file, as the installer's download leaves it.
Result<UnpackedBundle> unpack_bytes(const std::string& archive, const fs::path& dest) {
  // The archive lies beside the destination, not in it, so the unpacker finds the destination just
  // as the test prepared it.
  const fs::path file = dest.parent_path() / (dest.filename().string() + ".tar.gz");
  testing::write_file(file, archive);
  auto r = unpack_archive(file, dest);
  // Runs after a refusal too, so the archive is gone before callers compare snapshots of the
  // folder around the destination.
  fs::remove(file);
  return r;
}

// An empty folder to unpack into, with the mode mkdtemp gives the installer's working folder.
fs::path empty_dest(const ScratchDir& scratch) {
  const fs::path dest = scratch / "dest";
  fs::create_directory(dest);
  // The mode create_directory gives depends on the umask, so it is set explicitly; a test below
  // expects the root still to be 0700 after unpacking.
  chmod(dest.c_str(), 0700);
  return dest;
}

TEST(Unpack, TopLevelDirectoryOfAnyNameIsDroppedAndEntriesKeepModesLinksAndTimes) {
  for (const std::string top : {"Korvanta.app", "release 0.3.0", "x"}) {
    SCOPED_TRACE(top);
    ScratchDir scratch;
    const std::string archive = pack_sample_bundle(scratch.path(), top);
    const fs::path dest = empty_dest(scratch);

    auto r = unpack_bytes(archive, dest);
    // The lines below read the value in r, which exists only on success, so a failure has to end
    // the test here.
    ASSERT_TRUE(r.ok()) << r.error().message;

    EXPECT_FALSE(fs::exists(dest / top));
    EXPECT_EQ(testing::read_file(dest / "Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(dest / "Contents/MacOS/korvanta"), 0755u);
    // 0640 here and 0750 below are not what a usual umask of 022 would produce, so they show that
    // the modes come from the archive.
    EXPECT_EQ(mode_of(dest / "Contents/Info.plist"), 0640u);
    EXPECT_EQ(mode_of(dest / "Contents/MacOS"), 0750u);
    EXPECT_EQ(r->root_mode, 0751u) << "the root takes the mode of the archive's top-level directory";
    EXPECT_EQ(mode_of(dest), 0700u) << "until it is in place, the root stays the owner's alone";
    // read_symlink returns the link's own text, so this checks that the relative target was kept
    // as it was and not resolved to a full path.
    EXPECT_EQ(fs::read_symlink(dest / "Contents/Frameworks/K.framework/Versions/Current"), "A");
    EXPECT_EQ(testing::read_file(dest / "Contents/Frameworks/K.framework/K"), "framework code");
    struct stat a, b;
    ASSERT_EQ(stat((dest / "Contents/Info.plist").c_str(), &a), 0);
    ASSERT_EQ(stat((dest / "Contents/Info-copy.plist").c_str(), &b), 0);
    // Equal inode numbers mean one file under two names. A copy with the same content would pass a
    // comparison of contents but fail here.
    EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link is a hard link inside the new bundle";
    // The expected value is 18753 days of 86400 seconds plus 25689 seconds for 07:08:09, so the
    // check does not depend on the machine's time zone.
    EXPECT_EQ(a.st_mtime, 1620284889) << "2021-05-06 07:08:09 UTC";
  }
}

// The second archive gives its root mode 0555, which has no write bit. Applied to the destination
// at once, it would keep an ordinary user from creating Contents inside, so the mode is handed
// back in root_mode and the unpacking can go on.
TEST(Unpack, TheRootTakesTheModeOfTheTopLevelFolderEntryOr0755WithoutOne) {
  const struct {
    const char* name;
    std::vector<TarEntry> entries;
    mode_t root_mode;
  } cases[] = {
      {"no entry for the top-level folder", {{TarEntry::File, "Korvanta.app/Contents/Info.plist", "<plist/>", 0644}},
       0755},
      {"rooted at dot, which is the one top-level folder",
       {{TarEntry::Dir, "./", "", 0555},
        {TarEntry::Dir, "./Contents", "", 0755},
        {TarEntry::File, "./Contents/Info.plist", "<plist/>", 0644}},
       0555},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path dest = empty_dest(scratch);
    auto r = unpack_bytes(make_tgz(c.entries), dest);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->root_mode, c.root_mode);
    EXPECT_EQ(testing::read_file(dest / "Contents/Info.plist"), "<plist/>");
  }
}

// With the top-level folder dropped, both entries would become Contents/Info.plist and the second
// would land on the first. The message names the folder seen first and then the one that differs
// from it.
TEST(Unpack, TwoTopLevelFoldersAreRefusedNotMerged) {
  ScratchDir scratch;
  const fs::path dest = empty_dest(scratch);
  auto r = unpack_bytes(make_tgz({{TarEntry::File, "Korvanta.app/Contents/Info.plist", "first", 0644},
                                  {TarEntry::File, "Other.app/Contents/Info.plist", "second", 0644}}),
                        dest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "The update archive holds more than one top-level folder (`Korvanta.app` and `Other.app`); it must "
            "hold exactly one, the application bundle");
}

TEST(Unpack, EntriesThatWouldLandOutsideAreRefusedAndNothingOutsideIsTouched) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
  };
  // Some of these look harmless as text. App/link points to a folder inside the bundle, yet
  // writing through it is still refused. In `d/d/../outside`, d leads to the bundle's root, so on
  // disk the `..` steps out of the bundle, although the text alone seems to stay in d.
  const std::vector<Case> cases = {
      {"dot-dot", {{TarEntry::File, "App/../../escaped", "x"}}},
      {"dot-dot deeper", {{TarEntry::Dir, "App/Contents", "", 0755}, {TarEntry::File, "App/Contents/../../../escaped", "x"}}},
      {"absolute", {{TarEntry::File, "/tmp/korvanta-absolute-escaped", "x"}}},
      {"symlink out then write through it",
       {{TarEntry::Symlink, "App/out", "../outside"}, {TarEntry::File, "App/out/escaped", "x"}}},
      {"absolute symlink", {{TarEntry::Symlink, "App/out", "/etc"}}},
      {"in-bundle symlink then write through it",
       {{TarEntry::Dir, "App/real", "", 0755}, {TarEntry::Symlink, "App/link", "real"},
        {TarEntry::File, "App/link/escaped", "x"}}},
      {"symlink leaving through another symlink",
       {{TarEntry::Symlink, "App/d", "."}, {TarEntry::Symlink, "App/e", "d/d/../outside"}}},
      {"hard link to a path outside", {{TarEntry::Hardlink, "App/h", "App/../../outside/keep"}}},
      {"hard link through a planted symlink",
       {{TarEntry::Symlink, "App/d", "."}, {TarEntry::Hardlink, "App/h", "App/d/x"}}},
      {"file at the top level", {{TarEntry::File, "escaped", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    // The destination lies two levels down, so that a path climbing one or two levels too far
    // still ends inside the scratch folder, where the checks below can see it.
    const fs::path dest = scratch / "work/dest";
    fs::create_directories(dest);
    testing::write_file(scratch / "outside/keep", "untouched");
    testing::write_file(scratch / "work/sibling", "untouched");
    // Both snapshots are taken before the archive file is written, and they cover the folder next
    // to the working folder as well as the working folder itself.
    const auto before = snapshot(scratch.path() / "outside");
    const auto before_work = snapshot(scratch.path() / "work");

    auto r = unpack_bytes(make_tgz(c.entries), dest);
    ASSERT_FALSE(r.ok());
    // Only the presence of a message is asked for here, since the cases are refused at different
    // stages; the test of check_entry compares exact words.
    EXPECT_FALSE(r.error().message.empty());

    EXPECT_EQ(snapshot(scratch.path() / "outside"), before);
    auto after_work = snapshot(scratch.path() / "work");
    // Only paths that existed before are compared, because entries ahead of the refused one may
    // already have been unpacked. Looking up a path that has vanished gives an empty string, which
    // is then compared with what was recorded.
    for (const auto& [path, what] : before_work) EXPECT_EQ(after_work[path], what) << path;
    // Where an escape would land depends on whether the top-level folder is dropped first. For
    // `App/../../escaped` it is this path if App is dropped and work/escaped if it is kept, so
    // both are checked.
    EXPECT_FALSE(fs::exists(scratch / "escaped"));
    EXPECT_FALSE(fs::exists(scratch / "work/escaped"));
    // This path lies outside the scratch folder, so a file of that name left there by something
    // else would fail the test as well.
    EXPECT_FALSE(fs::exists("/tmp/korvanta-absolute-escaped"));
  }
}

// The checks of one entry on its own, each refusal in its words; what needs the disk (a link on the way)
// is the archive tests' above.
TEST(CheckEntry, RefusesWhatWouldLeaveTheBundleAndPlacesTheRest) {
  const std::string outside = "its link target lies outside the bundle directory";
  const std::string not_a_file = "only directories, files and links may be unpacked";
  // The path in the message is not always the entry's own: when a hard link's target is itself a
  // bad path, such as `App/../x`, the refusal names the target.
  auto refused = [](const std::string& path, const std::string& why) {
    return "Refusing to unpack `" + path + "` from the update archive: " + why;
  };
  struct Case {
    std::string name;
    // Filled in the order path, file type, hard link target, symbolic link target. An empty pair
    // of braces in third place means no hard link, which is different from a target that is an
    // empty string.
    ArchiveEntryHead entry;
    // check_entry keeps no state between entries, so the folder seen so far is passed in; it is
    // absent for an archive's first entry.
    std::optional<std::string> top;  // the top-level folder of the entries before it
    std::string error;               // empty: the entry is placed
    // The components below the top-level folder, so empty for that folder itself. The defaults let
    // refused cases leave out both lists.
    std::vector<std::string> parts = {};
    std::vector<std::string> hardlink_parts = {};
  };
  // Link targets are followed from the folder that holds the link. From App/a/l, `../b/x` climbs
  // to App and goes down again, which is accepted, while `../../outside` climbs one level further
  // and is refused. A hard link to `App/` is refused because nothing is left of the target once
  // the top-level folder is taken off.
  const std::vector<Case> cases = {
      {"empty path", {"", S_IFREG}, {}, refused("", "the entry has an empty path")},
      {"absolute path", {"/etc/passwd", S_IFREG}, {}, refused("/etc/passwd", "absolute paths are not allowed")},
      {"dot-dot first", {"../x", S_IFREG}, {}, refused("../x", "its path leads outside the bundle directory")},
      {"dot-dot below", {"App/Contents/../../x", S_IFREG}, "App",
       refused("App/Contents/../../x", "its path leads outside the bundle directory")},
      {"second top-level folder", {"Other.app/x", S_IFREG}, "App",
       "The update archive holds more than one top-level folder (`App` and `Other.app`); it must hold exactly "
       "one, the application bundle"},
      {"file at the top level", {"escaped", S_IFREG}, {}, refused("escaped", "it is not inside the bundle directory")},
      {"hard link as the top-level folder", {"App", S_IFDIR, "App/x"}, {},
       refused("App", "it is not inside the bundle directory")},
      {"hard link to another top-level folder", {"App/h", S_IFREG, "Other/x"}, "App", refused("App/h", outside)},
      {"hard link to the top-level folder itself", {"App/h", S_IFREG, "App/"}, "App", refused("App/h", outside)},
      {"hard link with dot-dot, named by its target", {"App/h", S_IFREG, "App/../x"}, "App",
       refused("App/../x", "its path leads outside the bundle directory")},
      {"hard link to an absolute path", {"App/h", S_IFREG, "/etc/passwd"}, "App",
       refused("/etc/passwd", "absolute paths are not allowed")},
      {"symbolic link out", {"App/l", S_IFLNK, {}, "../outside"}, "App", refused("App/l", outside)},
      {"symbolic link out from below", {"App/a/l", S_IFLNK, {}, "../../outside"}, "App", refused("App/a/l", outside)},
      {"absolute symbolic link", {"App/l", S_IFLNK, {}, "/etc"}, "App", refused("App/l", outside)},
      {"symbolic link without a target", {"App/l", S_IFLNK}, "App", refused("App/l", outside)},
      {"symbolic link to an empty target", {"App/l", S_IFLNK, {}, ""}, "App", refused("App/l", outside)},
      {"character device", {"App/tty", S_IFCHR}, "App", refused("App/tty", not_a_file)},
      {"block device", {"App/sda", S_IFBLK}, "App", refused("App/sda", not_a_file)},
      {"fifo", {"App/pipe", S_IFIFO}, "App", refused("App/pipe", not_a_file)},
      {"socket", {"App/sock", S_IFSOCK}, "App", refused("App/sock", not_a_file)},

      {"top-level folder", {"App/", S_IFDIR}, {}, ""},
      {"top-level folder at dot", {"./", S_IFDIR}, {}, ""},
      {"file, empty and dot components skipped", {"App//Contents/./Info.plist", S_IFREG}, "App", "",
       {"Contents", "Info.plist"}},
      {"folder", {"./Contents/", S_IFDIR}, ".", "", {"Contents"}},
      {"symbolic link inside", {"App/Versions/Current", S_IFLNK, {}, "A"}, "App", "", {"Versions", "Current"}},
      {"symbolic link up and back in", {"App/a/l", S_IFLNK, {}, "../b/x"}, "App", "", {"a", "l"}},
      {"hard link inside", {"App/copy", S_IFREG, "App/Contents/./Info.plist"}, "App", "", {"copy"},
       {"Contents", "Info.plist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto place = check_entry(c.entry, c.top);
    if (!c.error.empty()) {
      ASSERT_FALSE(place.ok());
      EXPECT_EQ(place.error().message, c.error);
      // A refused entry has no place to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(place.ok()) << place.error().message;
    // Without an earlier folder, the entry's own first component becomes the top: `App/` gives
    // `App` and `./` gives `.`.
    EXPECT_EQ(place->top, c.top.value_or(c.entry.path.substr(0, c.entry.path.find('/'))));
    EXPECT_EQ(place->parts, c.parts);
    EXPECT_EQ(place->hardlink_parts, c.hardlink_parts);
  }
}

// Paths are checked on disk for links only once the tree can hold one; a destination that already holds
// something (here a link planted before the unpacking) is checked from the first entry.
TEST(Unpack, ALinkAlreadyInTheDestinationIsNeverWrittenThrough) {
  ScratchDir scratch;
  const fs::path dest = scratch / "work/dest";
  fs::create_directories(dest);
  fs::create_directories(scratch / "outside");
  // The archive below holds no link at all, so the refusal has to come from looking at what is
  // already in the destination. Followed, this link would put App/Contents/escaped at
  // outside/escaped.
  fs::create_directory_symlink(scratch / "outside", dest / "Contents");
  const auto before = snapshot(scratch.path() / "outside");

  auto r = unpack_bytes(make_tgz({{TarEntry::File, "App/Contents/escaped", "x"}}), dest);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(snapshot(scratch.path() / "outside"), before);
  EXPECT_FALSE(fs::exists(scratch / "outside/escaped"));
}

TEST(Unpack, DamagedArchiveEndsWithTheReadersError) {
  ScratchDir scratch;
  // The archive is cut at half its length further down, which loses the gzip trailer along with
  // the rest of the compressed data. The other case fails at the very start, as it does not begin
  // like a gzip file.
  std::string archive = make_tgz({{TarEntry::File, "App/a", std::string(100000, 'a')}});
  const std::string cases[] = {"not an archive at all", archive.substr(0, archive.size() / 2)};
  for (const auto& bytes : cases) {
    const fs::path dest = scratch / "dest";
    // Both cases use the same destination, and create_directories accepts one that already exists,
    // where the second pass would otherwise fail.
    fs::create_directories(dest);
    auto r = unpack_bytes(bytes, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message.empty());
  }
}

}  // namespace
}  // namespace korvanta::updater
