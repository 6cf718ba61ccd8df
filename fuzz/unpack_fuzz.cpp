// An update archive: the downloaded file unpacked into a scratch folder by unpack_archive, as the
// installer does. The first byte chooses what the rest is: bit 0 clear, the gzip file itself; set, a
// tar stream that is gzipped here first, so that the tar reader sees many more inputs.
//
// Promised whatever the archive: nothing is written outside the folder it is unpacked into. Beside that
// folder lie canaries (a file, a folder, a link) whose tree, modes, contents and link counts are compared
// after every input with the picture taken before the first; and every link the unpacked tree keeps
// resolves inside it.

#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updater/stage/unpack.h"

using namespace korvanta;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// Every path under `root` but `skip` (whose own entry is listed), with type, mode, link count, and content
// or link target.
std::map<std::string, std::string> picture(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    FUZZ_CHECK(lstat(it->path().c_str(), &st) == 0);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " ";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode)) what += read_file(it->path());
    out[it->path().lexically_relative(root).string()] = what;
    if (it->path() == skip) it.disable_recursion_pending();
  }
  return out;
}

// The scratch folders, made once per process under the fastest temporary folder there is.
struct Scratch {
  fs::path top, work, dest, archive;
  std::map<std::string, std::string> before;

  Scratch() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "korvanta-fuzz-unpack-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    top = pattern;
    work = top / "outer" / "working";
    dest = work / "dest";
    archive = work / "update.tar.gz";
    fs::create_directories(work);
    fs::create_directories(top / "outer" / "canary" / "folder");
    write_file(top / "outer" / "canary" / "file", "canary");
    write_file(top / "canary-beside-outer", "canary");
    fs::create_symlink("file", top / "outer" / "canary" / "link");
    write_file(archive, "");
    fs::create_directory(dest);
    before = picture(top, dest);
  }
};

Scratch* scratch = nullptr;

void remove_scratch() {
  std::error_code ec;
  fs::remove_all(scratch->top, ec);
}

// Removes the unpacked tree, whatever modes it was given.
void clear(const fs::path& dest) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  if (!ec && !fs::exists(fs::symlink_status(dest))) return;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
  chmod(dest.c_str(), 0700);
  fs::remove_all(dest, ec);
  FUZZ_CHECK(!ec);
}

std::string gzip(std::string_view bytes) {
  isal_zstream stream;
  isal_deflate_init(&stream);
  stream.gzip_flag = IGZIP_GZIP;
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<std::uint32_t>(bytes.size());
  std::string out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  do {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<std::uint32_t>(buffer.size());
    FUZZ_CHECK(isal_deflate(&stream) == COMP_OK);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  } while (stream.internal_state.state != ZSTATE_END);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!scratch) {
    scratch = new Scratch;
    std::atexit(remove_scratch);
  }
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  write_file(scratch->archive, (data[0] & 1) ? gzip(rest) : std::string(rest));
  fs::create_directory(scratch->dest);
  chmod(scratch->dest.c_str(), 0700);

  auto unpacked = updater::unpack_archive(scratch->archive, scratch->dest);

  // Nothing outside the destination changed; the destination is still a real folder.
  struct stat st;
  FUZZ_CHECK(lstat(scratch->dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  auto after = picture(scratch->top, scratch->dest);
  after[fs::path("outer/working/dest").string()] = scratch->before[fs::path("outer/working/dest").string()];
  after[fs::path("outer/working/update.tar.gz").string()] =
      scratch->before[fs::path("outer/working/update.tar.gz").string()];
  FUZZ_CHECK(after == scratch->before);

  if (unpacked) {
    FUZZ_CHECK((unpacked->root_mode & ~0777u) == 0);
    const fs::path root = fs::canonical(scratch->dest);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(it->path(), ec);
      FUZZ_CHECK(!ec);
      const auto rel = resolved.lexically_relative(root);
      FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
    }
  }
  clear(scratch->dest);
  return 0;
}
