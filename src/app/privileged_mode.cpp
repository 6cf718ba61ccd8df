#include "app/privileged_mode.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/crypto.h"
#include "common/process.h"
#include "config/build_settings.h"
#include "system/executable_path.h"
#include "updater/privileged/protocol.h"
#include "updater/privileged/step.h"

namespace korvanta {
namespace {

// Who asked the prompt: pkexec names them in PKEXEC_UID. Anything unreadable counts as the real user
// (root, when run by hand as root), which only makes the step's checks stricter for nobody.
uid_t invoking_user() {
  if (const char* text = std::getenv("PKEXEC_UID")) {
    uid_t uid = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, uid);
    if (ec == std::errc() && stop == end && *text != '\0') return uid;
  }
  return getuid();
}

// Root's own data folder, found from the user database, not from an environment the user set.
std::filesystem::path root_lock_file() {
  const struct passwd* root = getpwuid(0);
  const std::filesystem::path home = root && root->pw_dir && *root->pw_dir ? root->pw_dir : "/root";
  return home / ".local" / "share" / build_settings::kIdentifier / "update.lock";
}

}  // namespace

bool is_privileged_step(const LaunchContext& launch) {
  return launch.arguments.size() >= 2 && launch.arguments[1] == updater::kPrivilegedStepArgument;
}

void run_privileged_step_mode(const LaunchContext& launch) {
  // The step takes nothing from its command line: whoever added words to it is not the program.
  if (launch.arguments.size() != 2) {
    std::cout << updater::format_refused(make_error("the step takes no further arguments")) << std::flush;
    terminate_process(2);
  }
  updater::PrivilegedStepSettings settings;
  settings.invoking_user = invoking_user();
  // Nothing of the environment is used from here on: the user who asked may have set all of it.
  clearenv();
  setenv("PATH", "/usr/bin:/bin", 1);
  if (auto crypto = initialise_crypto(); !crypto) {
    std::cerr << crypto.error().message << "\n";
    terminate_process(1);
  }
  const auto executable = system::running_executable();
  auto version = SemVer::parse(build_settings::kVersion);
  if (!executable || !version) {
    std::cout << updater::format_refused(make_error("the running program cannot tell what it is")) << std::flush;
    terminate_process(1);
  }
  settings.executable = *executable;
  settings.installed_version = *version;
  settings.identifier = build_settings::kIdentifier;
  settings.pubkey = build_settings::kUpdatePubkey;
  settings.lock_file = root_lock_file();
  terminate_process(updater::run_privileged_step(settings, STDIN_FILENO, STDOUT_FILENO));
}

}  // namespace korvanta
