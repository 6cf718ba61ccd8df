#pragma once
// Whether a file is a program this machine can start, judged from its first bytes as the kernel judges
// them: an ELF file of this machine's class, byte order and architecture, or a script whose "#!" line
// names an interpreter that exists. (On macOS: a Mach-O file with a slice for this machine's CPU, or the
// same script; docs/macos-backend.md.) What an update's executable must be before it takes the running
// program's place: a bundle built for another platform would install and then start for nobody.

#include <filesystem>

#include "common/result.h"

namespace korvanta::system {

// `file` is opened without following a symbolic link. Fails with an English text that says what the file
// is instead ("it is a Mach-O file, a program for macOS", "its #! line names /usr/bin/ruby, which is no
// program here", ...), or the system's text when it cannot be read.
Result<void> check_startable_program(const std::filesystem::path& file);

}  // namespace korvanta::system
