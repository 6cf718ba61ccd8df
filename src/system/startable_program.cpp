/*
 * Reads up to the first 256 bytes of a regular file and decides from them whether this machine
 * could start it. check_startable_program opens and reads the file, then picks a check by its
 * prefix: an ELF header is compared with constants fixed when this program was compiled, and a
 * script's interpreter is looked up on disk. A Mach-O file is recognised just to give a clearer
 * refusal. The checks share no state; each works on the header trimmed to the bytes read.
 */
#include "system/startable_program.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "system/file_io.h"
#include "system/system_error.h"

namespace korvanta::system {
namespace {

// What this program was built for, and so what this machine starts.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr std::uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr std::uint16_t kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr std::uint16_t kMachine = EM_S390;
#elif defined(__loongarch__)
constexpr std::uint16_t kMachine = 258;  // EM_LOONGARCH
#else
#error "the ELF machine number of this architecture is not known here"
#endif

// The kernel reads this much of a file to tell what it is; a "#!" line must fit in it.
constexpr std::size_t kHeaderSize = 256;

Error not_startable(const std::string& what) { return make_error(what); }

std::string describe(unsigned char elf_class, unsigned char byte_order, std::uint16_t machine) {
  std::string out = elf_class == ELFCLASS64   ? "64-bit"
                    : elf_class == ELFCLASS32 ? "32-bit"
                                              : "class " + std::to_string(elf_class);
  out += byte_order == ELFDATA2LSB   ? ", little-endian"
         : byte_order == ELFDATA2MSB ? ", big-endian"
                                     : ", byte order " + std::to_string(byte_order);
  return out + ", machine " + std::to_string(machine);
}

// The two bytes of e_machine sit at offsets 18 and 19, so 20 bytes are the least that can be
// judged.
Result<void> check_elf(std::string_view header) {
  if (header.size() < 20) return not_startable("it is an ELF file cut short");
  // The cast keeps a byte such as 0xB7 at 183; as a signed char it would be negative and spoil the
  // shifts below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
  const unsigned char elf_class = byte(EI_CLASS), byte_order = byte(EI_DATA);
  // e_machine, in the file's own byte order.
  const std::uint16_t machine = byte_order == ELFDATA2MSB ? static_cast<std::uint16_t>(byte(18) << 8 | byte(19))
                                                          : static_cast<std::uint16_t>(byte(19) << 8 | byte(18));
  // All three must agree. On x86-64 the bytes 3E 00 in a little-endian file give machine 62, which
  // equals kMachine.
  if (elf_class == kClass && byte_order == kByteOrder && machine == kMachine) return success();
  return not_startable("it is an ELF file for another machine (" + describe(elf_class, byte_order, machine) +
                       "; this one runs " + describe(kClass, kByteOrder, kMachine) + ")");
}

// The interpreter of a "#!" line, as the kernel reads it: after blanks, up to a blank or the line's end.
Result<void> check_script(std::string_view header) {
  std::string_view line = header.substr(2);
  const std::size_t end_of_line = line.find('\n');
  // Fewer than 256 bytes are taken to mean that the file ended, so a last line without a newline
  // is complete; a full header may have cut the line.
  const bool whole_line = end_of_line != std::string_view::npos || header.size() < kHeaderSize;
  line = line.substr(0, end_of_line);
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return not_startable("its #! line names no interpreter");
  // The length 3 is spelled out because the set holds a NUL, at which a plain literal would end.
  // For "#! /bin/sh -e" the line is " /bin/sh -e", start is 1 and stop is 8, which leaves the
  // seven characters "/bin/sh".
  const std::size_t stop = line.find_first_of(std::string_view(" \t\0", 3), start);
  // A cut among the arguments does no harm, since a blank has already ended the name; without one
  // the name itself may be cut.
  if (stop == std::string_view::npos && !whole_line)
    return not_startable("its #! line is longer than the system reads of it");
  const std::string interpreter(line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
  struct stat st;
  // stat follows symbolic links, so an interpreter that is a link to a program passes. A relative
  // path is refused.
  if (interpreter.front() != '/' || stat(interpreter.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 0111) == 0)
    return not_startable("its #! line names " + interpreter + ", which is no program here");
  return success();
}

bool is_mach_o(std::string_view header) {
  if (header.size() < 4) return false;
  const std::string_view magic = header.substr(0, 4);
  // A match still ends in a refusal and changes only its text.
  for (std::string_view known : {"\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe", "\xcf\xfa\xed\xfe",
                                 "\xca\xfe\xba\xbe", "\xca\xfe\xba\xbf"})
    if (magic == known) return true;
  return false;
}

}  // namespace

Result<void> check_startable_program(const std::filesystem::path& file) {
  // Non-blocking, so that a FIFO in its place cannot hold the caller at the open.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st;
  std::string header(kHeaderSize, '\0');
  // Every outcome is kept in got, so that the descriptor is closed in one place before the
  // function returns.
  Result<std::size_t> got = std::size_t{0};
  if (fstat(fd, &st) != 0)
    got = os_error(errno);
  else if (!S_ISREG(st.st_mode))
    got = not_startable("it is not a regular file");
  else
    got = read_some(fd, header.data(), header.size());
  close(fd);
  if (!got) return got.error();
  // Drops the zero padding, so that the checks count bytes that came from the file. An empty file
  // matches no prefix and gets the last message.
  header.resize(*got);

  // The literal is split because E is a hexadecimal digit and would otherwise join the \x7f
  // escape.
  if (header.rfind("\x7f" "ELF", 0) == 0) return check_elf(header);
  if (header.rfind("#!", 0) == 0) return check_script(header);
  if (is_mach_o(header)) return not_startable("it is a Mach-O file, a program for macOS");
  return not_startable("it is neither an ELF file nor a script with a #! line");
}

}  // namespace korvanta::system
