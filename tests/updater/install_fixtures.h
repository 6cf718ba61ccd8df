#pragma once
// Helpers for the installer tests: running real tools (minisign, tar), signing keys made at test time,
// archives built entry by entry with libarchive, and reading trees back. Scratch folders and files are
// support/scratch.h's.

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "support/scratch.h"

namespace korvanta::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Points TMPDIR at a directory for the lifetime of the object.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const fs::path& dir) {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Runs argv (no shell) and returns its exit status; standard output goes to `out` when given.
inline int run_program(const std::vector<std::string>& argv, std::string* out = nullptr,
                       const std::string& stdin_text = "", const std::string& cwd = "") {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (!stdin_text.empty()) (void)!write(in_pipe[1], stdin_text.data(), stdin_text.size());
  close(in_pipe[1]);
  std::string collected;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made with the real tool, without a password.
struct SigningKey {
  fs::path public_file, secret_file;

  static SigningKey generate(const fs::path& dir, const std::string& name) {
    SigningKey key{dir / (name + ".pub"), dir / (name + ".key")};
    if (run_program({"minisign", "-G", "-W", "-f", "-p", key.public_file, "-s", key.secret_file}) != 0)
      throw std::runtime_error("minisign -G failed");
    return key;
  }

  // The setting form: the whole public-key file as minisign wrote it, base64-encoded.
  std::string pubkey_setting() const { return base64(read_file(public_file)); }

  // The manifest form of a signature: the whole signature file, base64-encoded.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path dir = public_file.parent_path();
    const fs::path message = dir / "message.bin", signature = dir / "message.bin.minisig";
    write_file(message, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", secret_file, "-m", message, "-x", signature};
    if (legacy) argv.push_back("-l");
    if (!trusted_comment.empty()) {
      argv.push_back("-t");
      argv.push_back(trusted_comment);
    }
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(signature));
  }
};

// One entry of an archive built in memory.
struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink };
  Kind kind;
  std::string path;
  std::string content_or_target;
  unsigned mode = 0644;
  time_t mtime = 1600000000;
};

// A gzip-compressed pax tar of the entries, in order, exactly as given (hostile paths included).
inline std::string make_tgz(const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open_memory failed");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, e.mtime, 0);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content_or_target.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content_or_target.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content_or_target.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::File) archive_write_data(a, e.content_or_target.data(), e.content_or_target.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The archive of a smallest bundle: Korvanta.app with this Info.plist and this executable
// (Contents/MacOS/korvanta, 0755).
inline std::string bundle_archive(const std::string& plist, const std::string& executable) {
  return make_tgz({{TarEntry::Dir, "Korvanta.app", "", 0755},
                   {TarEntry::Dir, "Korvanta.app/Contents", "", 0755},
                   {TarEntry::File, "Korvanta.app/Contents/Info.plist", plist},
                   {TarEntry::Dir, "Korvanta.app/Contents/MacOS", "", 0755},
                   {TarEntry::File, "Korvanta.app/Contents/MacOS/korvanta", executable, 0755}});
}

// A gzip tar made by the real `tar` command of `top` (a directory under `parent`).
inline std::string tar_directory(const fs::path& parent, const std::string& top) {
  const fs::path out = parent / (top + ".tar.gz.out");
  if (run_program({"tar", "-czf", out, "-C", parent, top}) != 0) throw std::runtime_error("tar failed");
  std::string bytes = read_file(out);
  fs::remove(out);
  return bytes;
}

// Every path below `root` (relative), with "<mode> <kind> <content or link target>" for each: a
// byte-for-byte picture of a tree.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode))
      what += "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      what += "dir";
    else
      what += "file " + read_file(it->path());
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An XML property list as a bundle carries it, naming its executable, version and identifier (by default
// the program's own, which an update must carry; an empty one leaves the key out).
inline std::string info_plist(const std::string& executable, const std::string& version = "0.3.0",
                              const std::string& identifier = build_settings::kIdentifier) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>CFBundleExecutable</key><string>" + executable + "</string>\n" +
         (identifier.empty() ? "" : "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n") +
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "</dict></plist>\n";
}

// Executables of other kinds than the fixtures' launcher scripts. This machine's: the ELF header of the
// running test program. Another machine's: the same header naming another architecture (e_machine).
// macOS's: the header of a 64-bit x86 Mach-O executable.
inline std::string elf_of_this_machine() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string header(64, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  return header;
}
inline std::string elf_of_another_machine() {
  std::string header = elf_of_this_machine();
  const bool big_endian = header[5] == 2;  // EI_DATA
  const std::uint16_t machine = static_cast<std::uint16_t>(
      big_endian ? (static_cast<unsigned char>(header[18]) << 8 | static_cast<unsigned char>(header[19]))
                 : (static_cast<unsigned char>(header[19]) << 8 | static_cast<unsigned char>(header[18])));
  const std::uint16_t other = machine == 183 ? 62 : 183;  // EM_AARCH64, else EM_X86_64
  header[big_endian ? 19 : 18] = static_cast<char>(other & 0xff);
  header[big_endian ? 18 : 19] = static_cast<char>(other >> 8);
  return header;
}
inline std::string mach_o_program() {
  // mach_header_64: magic, cputype CPU_TYPE_X86_64, cpusubtype 3, filetype MH_EXECUTE, no load commands.
  return std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01\x03\x00\x00\x00\x02\x00\x00\x00", 16) + std::string(16, '\0');
}

// Builds a bundle-like tree under `parent/top` (framework links, a hard link, a set-user-ID
// executable, modes and a fixed time) and returns it packed by the real tar command.
inline std::string pack_sample_bundle(const fs::path& parent, const std::string& top) {
  const fs::path b = parent / top;
  write_file(b / "Contents/MacOS/korvanta", "#!/bin/sh\necho new\n");
  write_file(b / "Contents/Info.plist", info_plist("korvanta"));
  write_file(b / "Contents/Frameworks/K.framework/Versions/A/K", "framework code");
  fs::create_directory_symlink("A", b / "Contents/Frameworks/K.framework/Versions/Current");
  fs::create_symlink("Versions/Current/K", b / "Contents/Frameworks/K.framework/K");
  fs::create_hard_link(b / "Contents/Info.plist", b / "Contents/Info-copy.plist");
  chmod((b / "Contents/MacOS/korvanta").c_str(), 04755);  // set-user-ID must not survive
  chmod((b / "Contents/Info.plist").c_str(), 0640);
  chmod((b / "Contents/MacOS").c_str(), 0750);
  chmod(b.c_str(), 0751);
  run_program({"env", "TZ=UTC", "touch", "-h", "-d", "2021-05-06 07:08:09", b / "Contents/Info.plist"});
  return tar_directory(parent, top);
}

// Bytes that do not compress, the same for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

inline bool is_empty_dir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvanta::testing
