// The applier given patches no honest maker writes (they pass the signature only if the maker's key
// signed them, but must still never write outside the working folder), and the reader's limits. Each
// patch is written here byte by byte, as docs/delta-updates.md lays it out.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zstd.h>

#include "delta/patch_format.h"
#include "install_fixtures.h"
#include "support/crypto_ready.h"
#include "updater/stage/patch_apply.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::snapshot;

// A patch file, entry by entry.
class PatchBytes {
 public:
  // The default versions are the ones apply() asks for, so a patch built without arguments gets
  // past the version check and is judged by its entries alone.
  PatchBytes(std::string from = "0.2.1", std::string to = "0.2.2", unsigned root_mode = 0755, std::uint32_t count = 0)
      : count_at_(0) {
    bytes_ = "KVDELTA1";
    text(from);
    text(to);
    number(root_mode, 2);
    // The version strings vary in length, so the offset of the entry count has to be noted while
    // writing. With the default versions it is 8 + (2 + 5) + (2 + 5) + 2 = 24.
    count_at_ = bytes_.size();
    // These four bytes only hold the place: done() overwrites them with the number of entries
    // really added, whatever was passed as count.
    number(count, 4);
  }
  PatchBytes& folder(const std::string& path, unsigned mode = 0755) {
    start('D', path, mode);
    number(0, 8);
    return *this;
  }
  // The target is written exactly as given, with no check, so tests can aim links outside the
  // bundle. Unlike folder and file entries, a link has no eight-byte field after its mode.
  PatchBytes& link(const std::string& path, const std::string& target) {
    start('L', path, 0777);
    text(target);
    return *this;
  }
  // Carries no content, only where the old file lies and the size and hash it must have. The
  // content argument is what the patch claims about the old file, so a test can make a false claim
  // by passing something else.
  PatchBytes& unchanged(const std::string& path, const std::string& old_path, const std::string& content,
                        unsigned mode = 0644) {
    start('C', path, mode);
    number(0, 8);
    text(old_path);
    number(content.size(), 8);
    hash(content);
    return *this;
  }
  // Stores the content's size, the frame's size, the zstd frame and last the hash of the
  // uncompressed content. Because the hash comes last, changing the final byte of a one-entry
  // patch spoils the hash and leaves the frame intact.
  PatchBytes& added(const std::string& path, const std::string& content, unsigned mode = 0644) {
    start('N', path, mode);
    number(0, 8);
    number(content.size(), 8);
    // The buffer starts at zstd's worst-case size, so the compression cannot run out of room, and
    // is then trimmed to the size that ZSTD_compress returns.
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
    number(frame.size(), 8);
    bytes_ += frame;
    hash(content);
    return *this;
  }
  // Fills in the count, low byte first, on a copy: six entries give 06 00 00 00 at count_at_. The
  // builder's own bytes stay as they were.
  std::string done() {
    std::string out = bytes_;
    for (int i = 0; i < 4; ++i) out[count_at_ + i] = static_cast<char>((entries_ >> (8 * i)) & 0xFF);
    return out;
  }

 private:
  // Every entry method begins here, which keeps entries_ in step with the entries written. The
  // head is the kind byte, the path with its length, and a two-byte mode.
  void start(char kind, const std::string& path, unsigned mode) {
    ++entries_;
    bytes_ += kind;
    text(path);
    number(mode, 2);
  }
  // The length prefix has two bytes, so a text must stay below 65536 bytes; a longer one would be
  // appended whole behind a truncated length.
  void text(const std::string& t) {
    number(t.size(), 2);
    bytes_ += t;
  }
  // Little-endian, whatever the host's byte order, keeping only the low `width` bytes. Mode 0755
  // is 0x1ED, so with width 2 it becomes ED 01.
  void number(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void hash(const std::string& content) {
    const auto h = delta::hash_of(content);
    bytes_.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  std::string bytes_;
  std::size_t count_at_;
  std::uint32_t entries_ = 0;
};

class ApplyPatchTest : public ::testing::Test {
 protected:
  // Lays out an installed bundle, a working folder and two things outside both: a secret file and
  // a folder that a link in the bundle leads to. The snapshot must come last, since it is the
  // state that expect_only_staged_written() compares with.
  void SetUp() override {
    testing::write_file(old_ / "Contents/Info.plist", "plist");
    testing::write_file(old_ / "Contents/MacOS/korvanta", "program");
    testing::write_file(scratch_ / "secret", "outside the bundle");
    fs::create_directories(work_ / "staged");
    // The link is made before its target exists, which a symbolic link allows. It gives the
    // installed bundle a path that leads out of it.
    fs::create_directory_symlink(scratch_ / "elsewhere", old_ / "Contents/Elsewhere");
    fs::create_directories(scratch_ / "elsewhere");
    testing::write_file(scratch_ / "elsewhere/file", "outside");
    before_ = snapshot(scratch_.path());
  }

  // The patch file goes under work/, the part of the tree that the comparison leaves out, so
  // writing it does not count as a change.
  Result<UnpackedBundle> apply(const std::string& bytes) {
    testing::write_file(work_ / "patch", bytes);
    return apply_patch(work_ / "patch", old_, work_ / "staged", {"0.2.1", "0.2.2"});
  }

  // Nothing changed anywhere but in the staged folder (and the patch file beside it).
  void expect_only_staged_written() {
    auto after = snapshot(scratch_.path());
    // Searching from position 0 only matches keys that begin with `work/`. The same filter runs on
    // both snapshots, so they differ only by changes elsewhere, including in the installed bundle.
    std::erase_if(after, [](const auto& e) { return e.first.rfind("work/", 0) == 0; });
    auto before = before_;
    std::erase_if(before, [](const auto& e) { return e.first.rfind("work/", 0) == 0; });
    EXPECT_EQ(after, before);
  }

  // Must stay the first member: old_ and work_ are initialised from it, and members are
  // initialised in the order they are declared.
  ScratchDir scratch_;
  fs::path old_ = scratch_ / "Korvanta.app";
  fs::path work_ = scratch_ / "work";
  std::map<std::string, std::string> before_;
};

TEST_F(ApplyPatchTest, AWellFormedPatchBuildsTheBundle) {
  // Each folder comes before what lies in it, an order the applier insists on. The helper is an
  // empty file, which covers a content size of zero.
  auto r = apply(PatchBytes("0.2.1", "0.2.2", 0750)
                     .folder("Contents")
                     .unchanged("Contents/Info.plist", "Contents/Info.plist", "plist")
                     .folder("Contents/MacOS")
                     .unchanged("Contents/MacOS/korvanta", "Contents/MacOS/korvanta", "program", 0755)
                     .added("Contents/MacOS/helper", "", 0755)
                     .link("Contents/Current", "MacOS")
                     .done());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->root_mode, 0750u);
  EXPECT_EQ(testing::read_file(work_ / "staged/Contents/MacOS/korvanta"), "program");
  EXPECT_EQ(testing::read_file(work_ / "staged/Contents/MacOS/helper"), "");
  // The patch's root mode is only reported in the result. SetUp created this folder with the
  // default permissions, so under a usual umask the 0700 is the applier's doing.
  EXPECT_EQ(testing::mode_of(work_ / "staged"), 0700u);
  expect_only_staged_written();
}

TEST_F(ApplyPatchTest, PatchesThatReachOutsideOrDoNotHoldAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::string D = "The update patch is damaged: ";
  // Several cases state true sizes and contents so that only the path can be at fault:
  // Contents/Elsewhere/file really holds "outside". "other" is as long as "plist", so only its
  // hash differs. The target sub/up/../secret looks like sub/secret when read as text, but sub/up
  // already leads to the root, so the `..` after it leaves the bundle.
  const std::vector<Case> cases = {
      {"not a patch", "PK\3\4 something else", D + "it is not a patch file"},
      {"for another release", PatchBytes("0.2.0", "0.2.2").done(),
       "The update patch is from 0.2.0 to 0.2.2, not from 0.2.1 to 0.2.2"},
      {"a path with ..", PatchBytes().added("../escaped", "x").done(),
       D + "entry 1 has a path that leads outside the bundle or is empty"},
      {"an absolute path", PatchBytes().added("/tmp/escaped", "x").done(),
       D + "entry 1 has a path that leads outside the bundle or is empty"},
      {"a file before its folder", PatchBytes().added("Contents/x", "x").done(),
       D + "Contents/x comes before its folder, or its folder is not one"},
      {"a file written through a link the patch made",
       PatchBytes().link("out", "Contents").folder("Contents").added("out/x", "x").done(),
       D + "out/x comes before its folder, or its folder is not one"},
      {"the same path twice", PatchBytes().folder("Contents").folder("Contents").done(), D + "Contents comes twice"},
      {"a link out of the bundle", PatchBytes().link("up", "../secret").done(),
       D + "up is a link whose target lies outside the bundle"},
      {"an absolute link", PatchBytes().link("abs", "/etc/passwd").done(),
       D + "abs is a link whose target lies outside the bundle"},
      {"a link that leaves through another link",
       PatchBytes().folder("sub").link("sub/up", "..").link("via", "sub/up/../secret").done(),
       D + "via: its link target lies outside the bundle directory"},
      {"an old file read through a link of the installed bundle",
       PatchBytes().unchanged("file", "Contents/Elsewhere/file", "outside").done(),
       "The installed bundle's Contents/Elsewhere/file is not as it was released"},
      {"an old file outside the old bundle", PatchBytes().unchanged("file", "../secret", "outside the bundle").done(),
       D + "entry 1 starts from a path that leads outside the old bundle or is empty"},
      {"an old file with another content", PatchBytes().unchanged("file", "Contents/Info.plist", "other").done(),
       "The installed bundle's Contents/Info.plist is not as it was released"},
      {"new content that does not match its hash",
       [] {
         // The last byte belongs to the hash of the content, so the frame still decompresses and
         // only the comparison fails.
         std::string b = PatchBytes().added("file", "content").done();
         b.back() ^= 1;
         return b;
       }(),
       D + "file does not come out as it should"},
      {"bytes after the last entry", PatchBytes().folder("Contents").done() + "x", D + "bytes follow its last entry"},
      {"fewer entries than announced", PatchBytes("0.2.1", "0.2.2", 0755).done().substr(0, 8 + 7 + 7 + 2) + std::string("\x02\0\0\0", 4),
       D + "entry 1 is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused patch may have left entries behind, and these could make the next case fail for
    // another reason.
    fs::remove_all(work_ / "staged");
    fs::create_directories(work_ / "staged");
    auto r = apply(c.bytes);
    ASSERT_FALSE(r.ok());
    // The whole message is compared, so a patch refused for a reason other than the intended one
    // fails the test.
    EXPECT_EQ(r.error().message, c.message);
    expect_only_staged_written();
  }
}

// A patched file's result is held whole in memory, so its size is bounded; larger files are new content.
TEST_F(ApplyPatchTest, APatchedFileLargerThanTheCutOffIsRefusedBeforeAnythingIsAllocated) {
  // PatchBytes has no method for a 'P' entry, so this one is appended by hand to an empty patch.
  // done() has written a count of 0, which is why the count is set separately.
  std::string b = PatchBytes().done();
  b[8 + 7 + 7 + 2] = 1;  // one entry
  auto put = [&b](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b += 'P';
  put(4, 2);
  b += "file";
  put(0644, 2);
  put(0, 8);
  // 19 is the length of the old path, and the size and hash that follow are those of the real
  // Info.plist. The old file therefore gives no ground for refusal.
  put(19, 2);
  b += "Contents/Info.plist";
  put(5, 8);
  const auto h = delta::hash_of("plist");
  b.append(reinterpret_cast<const char*>(h.data()), h.size());
  // One byte over the limit, the smallest size that must be refused.
  put(delta::kMaxPatchedFileSize + 1, 8);
  put(0, 8);
  b.append(32, '\0');
  auto r = apply(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The update patch is damaged: entry 1 patches a file larger than a patch may");
}

}  // namespace
}  // namespace korvanta::updater
