#pragma once
// The administrator path's privileged step: a mode of the installed, root-owned executable itself, started
// by its absolute path behind the system's administrator prompt (pkexec here) with kPrivilegedStepArgument.
// It trusts nothing that the user who asked could have changed:
//   - its install location comes from its own executable's path, which must be out of that user's reach
//     (system/path_trust.h), and no argument names anything;
//   - from the user's process it takes only the archive and its signature text, on its standard input
//     (protocol.h), and copies the archive into a working folder of its own beside the bundle,
//     which only root can write;
//   - it verifies the minisign signature with the key compiled into itself, and that the signed version
//     is named and newer than its own (it knows no announced version); unpacks, checks that the new bundle
//     is that version of this program and could start here (check_new_bundle), gives it the old bundle's
//     owner and group (group and other write are never unpacked), makes it durable and swaps it in as the
//     unprivileged installation does;
//   - it stays until the verdict on the new version arrives on its standard input and then discards the
//     old bundle or puts it back itself; without a verdict it leaves the new version and the record;
//   - every read from the user's process has a limit: a writer that stops without ending its input keeps
//     no root process waiting.
// Whoever runs it by hand, with whatever arguments and input, can at most install a genuine, newer,
// signed version of the program.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/build_settings.h"
#include "config/semver.h"

namespace korvanta::updater {

inline constexpr const char* kPrivilegedStepArgument = "--korvanta-install-as-administrator";

// How long the step waits for the verdict on the new version once it is in place.
inline constexpr std::chrono::minutes kVerdictWait{10};

struct PrivilegedStepSettings {
  std::string pubkey;                    // the update key compiled into this executable (base64)
  SemVer installed_version;              // this executable's own version
  std::string identifier;                // this executable's CFBundleIdentifier
  std::filesystem::path executable;      // this executable, as the system knows it (not from argv)
  uid_t invoking_user = 0;               // who asked the prompt (PKEXEC_UID), else the real user
  std::filesystem::path lock_file;       // root's own, in a folder no user can reach
  // How long the step waits for the whole request, and for each piece of the archive it reads (up to
  // 1 MiB): the update transfers' stall limit. The program writes both at once, from a file on disk.
  std::chrono::milliseconds input_wait{std::chrono::seconds(build_settings::kStallTimeoutSeconds)};
  // How long it waits for the whole verdict line once the new version is in place.
  std::chrono::milliseconds verdict_wait{kVerdictWait};
};

// Runs the step with `in` and `out` as its input and output. Returns the exit status: 0 once installed
// (whatever the verdict then was), 1 when it refused.
int run_privileged_step(const PrivilegedStepSettings& settings, int in, int out);

}  // namespace korvanta::updater
