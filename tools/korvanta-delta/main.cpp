// The maker's patch tool: makes the patch from one release's bundle to the next, and lists what a patch
// holds (docs/delta-updates.md).
//
//   korvanta-delta make --from-version 0.2.1 --to-version 0.2.2 [--level N] OLD.app NEW.app OUT.kvdelta
//   korvanta-delta list PATCH

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "delta/patch_format.h"
#include "delta/patch_writer.h"

using namespace korvanta;

namespace {

// Prints the command forms to stderr and returns 2, so a caller can end with return usage().
// Status 2 means a bad command line, while make and list return 1 when the work itself fails.
int usage() {
  std::fprintf(stderr,
               "usage: korvanta-delta make --from-version V --to-version V [--level N] OLD_BUNDLE NEW_BUNDLE OUT\n"
               "       korvanta-delta list PATCH\n");
  return 2;
}

// Takes only the arguments after the subcommand, so the scan starts at 0. Options and paths may be
// mixed in any order, but the paths keep theirs: old bundle, new bundle, output. A repeated option
// overwrites the earlier value.
int make(int argc, char** argv) {
  std::string from, to;
  delta::MakeOptions options;
  std::vector<std::string> paths;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option needs a following argument to match here. With "--level" as the last word, i + 1
    // equals argc, so it drops to the "--" test below and ends in usage.
    if ((arg == "--from-version" || arg == "--to-version" || arg == "--level") && i + 1 < argc) {
      // Stepping i here consumes the value, so it is not taken for a path on the next turn, even
      // if it starts with "--".
      const std::string value = argv[++i];
      if (arg == "--from-version") from = value;
      else if (arg == "--to-version") to = value;
      else options.level = std::atoi(value.c_str());
    } else if (arg.rfind("--", 0) == 0) {
      return usage();
    } else {
      paths.emplace_back(arg);
    }
  }
  // Both versions are required, and an empty string counts as missing. The level is optional and
  // keeps the default from MakeOptions.
  if (from.empty() || to.empty() || paths.size() != 3) return usage();
  auto report = delta::make_patch(paths[0], paths[1], from, to, paths[2], options);
  if (!report) {
    std::fprintf(stderr, "korvanta-delta: %s\n", report.error().message.c_str());
    return 1;
  }
  std::printf("%s: %llu bytes; %llu unchanged, %llu patched, %llu new files, %llu folders, %llu links\n",
              paths[2].c_str(), static_cast<unsigned long long>(report->size),
              static_cast<unsigned long long>(report->unchanged), static_cast<unsigned long long>(report->patched),
              static_cast<unsigned long long>(report->added), static_cast<unsigned long long>(report->folders),
              static_cast<unsigned long long>(report->links));
  return 0;
}

int list(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(path);
    return 1;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  // An empty file skips the read and goes to the reader as an empty string, which leaves the
  // verdict on it to PatchReader::open.
  if (st.st_size > 0 && read(fd, bytes.data(), bytes.size()) != st.st_size) {
    std::perror(path);
    return 1;
  }
  close(fd);
  auto reader = delta::PatchReader::open(bytes);
  if (!reader) {
    std::fprintf(stderr, "korvanta-delta: %s\n", reader.error().message.c_str());
    return 1;
  }
  std::printf("from %s to %s, bundle folder %03o, %u entries\n", reader->header().from_version.c_str(),
              reader->header().to_version.c_str(), static_cast<unsigned>(reader->header().root_mode),
              reader->header().entry_count);
  for (;;) {
    // next() has three outcomes: an error, a value holding nothing at the end of the patch, or an
    // entry. The error must be tested first, because *entry is valid only on success. Entries
    // listed before an error have already been printed.
    auto entry = reader->next();
    if (!entry) {
      std::fprintf(stderr, "korvanta-delta: %s\n", entry.error().message.c_str());
      return 1;
    }
    if (!*entry) return 0;
    const delta::PatchEntry& e = **entry;
    // The kind's underlying value is printed as a character, and the mode as at least three octal
    // digits, so 0755 shows as 755. The switch then adds details to the same line.
    std::printf("%c %03o %s", static_cast<char>(e.kind), static_cast<unsigned>(e.mode), e.path.c_str());
    switch (e.kind) {
      case delta::EntryKind::Link: std::printf(" -> %s", e.link_target.c_str()); break;
      case delta::EntryKind::Unchanged: std::printf(" = %s", e.old_path.c_str()); break;
      case delta::EntryKind::Patched:
        std::printf(" from %s, %llu bytes of patch", e.old_path.c_str(), static_cast<unsigned long long>(e.data.size()));
        break;
      case delta::EntryKind::New: std::printf(", %llu bytes compressed", static_cast<unsigned long long>(e.data.size())); break;
      default: break;
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Dropping the program name and the subcommand leaves make with its own arguments alone.
  if (argc >= 2 && std::string_view(argv[1]) == "make") return make(argc - 2, argv + 2);
  if (argc == 3 && std::string_view(argv[1]) == "list") return list(argv[2]);
  return usage();
}
