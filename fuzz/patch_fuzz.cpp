// A delta patch (docs/delta-updates.md), applied by apply_patch to a fixed installed bundle into a
// scratch folder, as the installer does once the patch's signature holds. The input is the patch file.
//
// Promised whatever the patch: nothing is written outside the folder it is built in, and the installed
// bundle is not changed (its tree, modes, contents and link counts, compared after every input with the
// picture taken before the first, once the built tree is gone); every link the built tree keeps resolves
// inside it; what is built from a patch that applies has the modes an installed file may have.
//
// The seeds in corpus/patch are patches from this installed bundle, so that inputs get past the hash
// checks of old files: fuzz/make_patch_seeds.sh makes them again (it has this program write the
// installed bundle with KORVANTA_PATCH_FIXTURE=<folder>).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "updater/stage/patch_apply.h"

using namespace korvanta;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
  }
  FUZZ_CHECK(chmod(p.c_str(), mode) == 0);
}

// The installed release 0.2.1: an executable, resources, a link, and a link that leads out of it.
void write_installed_bundle(const fs::path& bundle, const fs::path& outside) {
  std::string executable(6000, '\0');
  for (std::size_t i = 0; i < executable.size(); ++i) executable[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  write_file(bundle / "Contents/Info.plist", "<plist>0.2.1</plist>\n");
  write_file(bundle / "Contents/MacOS/korvanta", executable, 0755);
  std::string icon;
  for (int i = 0; i < 500; ++i) icon += "icon";
  write_file(bundle / "Contents/Resources/icon.icns", icon);
  write_file(bundle / "Contents/Resources/en.lproj/strings", "hello\n");
  fs::create_directory_symlink("MacOS", bundle / "Contents/Current");
  fs::create_directory_symlink(outside, bundle / "Contents/Outside");
}

std::map<std::string, std::string> picture(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    FUZZ_CHECK(lstat(it->path().c_str(), &st) == 0);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " ";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode)) what += read_file(it->path());
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

struct Scratch {
  fs::path top, installed, work, dest, patch;
  std::map<std::string, std::string> before;

  Scratch() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "korvanta-fuzz-patch-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    top = pattern;
    installed = top / "Applications" / "Korvanta.app";
    work = top / "Applications" / ".Korvanta.app.update-fuzz";
    dest = work / "staged";
    patch = work / "patch";
    write_installed_bundle(installed, top / "canary");
    write_file(top / "canary" / "file", "canary");
    fs::create_directories(work);
    write_file(patch, "");
    before = picture(top);
  }
};

Scratch* scratch = nullptr;

void remove_scratch() {
  std::error_code ec;
  fs::remove_all(scratch->top, ec);
}

void clear(const fs::path& dest) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory() && !it->is_symlink()) chmod(it->path().c_str(), 0700);
  chmod(dest.c_str(), 0700);
  fs::remove_all(dest, ec);
  FUZZ_CHECK(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!scratch) {
    if (const char* fixture = std::getenv("KORVANTA_PATCH_FIXTURE")) {
      write_installed_bundle(fs::path(fixture) / "Korvanta.app", fs::path(fixture) / "canary");
      std::exit(0);
    }
    scratch = new Scratch;
    std::atexit(remove_scratch);
  }
  write_file(scratch->patch, fuzz::as_text(data, size), 0600);
  fs::create_directory(scratch->dest);
  chmod(scratch->dest.c_str(), 0700);

  auto built = updater::apply_patch(scratch->patch, scratch->installed, scratch->dest, {"0.2.1", "0.2.2"});

  struct stat st;
  FUZZ_CHECK(lstat(scratch->dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  if (built) {
    FUZZ_CHECK((built->root_mode & ~0755u) == 0);
    const fs::path root = fs::canonical(scratch->dest);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat item;
      FUZZ_CHECK(lstat(it->path().c_str(), &item) == 0);
      if (!S_ISLNK(item.st_mode)) {
        FUZZ_CHECK((item.st_mode & 07777 & ~0755u) == 0);
        continue;
      }
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(it->path(), ec);
      FUZZ_CHECK(!ec);
      const auto rel = resolved.lexically_relative(root);
      FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
    }
  }
  clear(scratch->dest);
  auto after = picture(scratch->top);
  after["Applications/.Korvanta.app.update-fuzz/patch"] = scratch->before["Applications/.Korvanta.app.update-fuzz/patch"];
  FUZZ_CHECK(after == scratch->before);
  return 0;
}
