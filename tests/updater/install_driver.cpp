// A small program that runs one real installation, for tests that must stop or kill the installing
// process, cut the power under it, or run it as another user:
//
//   install_driver --location <bundle> --url <archive URL> --ca <PEM> --pubkey <base64> --signature <base64>
//                  --version <v> [--pause-at <step>] [--hold | --roll-back] [--no-exchange] [--lock <file>]
//                  [--prompt <program>]
//   install_driver --location <bundle> --settle
//
// It prints each step's name as it is reached, and a failure as "error: <text>" then "kind: <kind>". With
// --pause-at it prints "paused" after that step and waits to be killed. With --hold it prints "installed"
// once the installation returns and then waits to be killed, as the old version does while it watches the
// new one; with --roll-back the new version is taken as one that did not start (the old bundle put back,
// "rolled-back" printed); otherwise it is taken as working (the old bundle discarded) and "installed"
// printed. --no-exchange takes the two-rename path. --lock names the installations' lock file. --prompt is
// the administrator prompt for a bundle whose folder this user may not write: the program is started with
// the privileged step's argument vector after its own name, with pipes to its standard input and output, as
// pkexec is. --settle does what the program does once it has started from the bundle at the location: it
// finishes or sweeps what installations left there.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <string>

#include "common/crypto.h"
#include "config/build_settings.h"
#include "updater/install/installer.h"
#include "updater/update_log.h"

extern char** environ;

namespace {

using namespace korvanta;
using namespace korvanta::updater;

// The prompt program, started with pipes as the GTK backend starts pkexec.
Result<ChildProcess> start_through(const std::string& prompt, const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return make_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<char*> args;
  args.push_back(const_cast<char*>(prompt.c_str()));
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, prompt.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (rc != 0) return make_error("cannot start the prompt");
  return ChildProcess{pid, to_child[1], from_child[0]};
}

}  // namespace

int main(int argc, char** argv) {
  if (auto ready = initialise_crypto(); !ready) {
    std::cerr << ready.error().message << "\n";
    return 2;
  }
  std::map<std::string, std::string> opts;
  bool no_exchange = false, hold = false, roll_back = false, settle = false;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--no-exchange") {
      no_exchange = true;
    } else if (key == "--hold") {
      hold = true;
    } else if (key == "--roll-back") {
      roll_back = true;
    } else if (key == "--settle") {
      settle = true;
    } else if (key.rfind("--", 0) == 0 && i + 1 < argc) {
      opts[key.substr(2)] = argv[++i];
    } else {
      std::cerr << "bad argument: " << key << "\n";
      return 2;
    }
  }
  if (settle) {
    settle_working_folders(opts["location"]);
    std::cout << "settled" << std::endl;
    return 0;
  }

  ArchiveSource source;
  source.url = opts["url"];
  source.http.user_agent = "install-driver";
  source.http.extra_ca_file = opts["ca"];
  source.http.stall_timeout = std::chrono::seconds(60);
  source.pubkey = opts["pubkey"];
  source.signature = opts["signature"];
  source.announced_version = opts["version"];
  source.identifier = build_settings::kIdentifier;  // the program this driver stands for

  InstallHooks hooks;
  const std::string pause_at = opts["pause-at"];
  hooks.on_step = [&](InstallStep step) {
    std::cout << step_name(step) << std::endl;
    if (pause_at == step_name(step)) {
      std::cout << "paused" << std::endl;
      for (;;) pause();
    }
  };
  if (no_exchange) {
    hooks.ops.exchange = [](const std::filesystem::path&, const std::filesystem::path&) { return EINVAL; };
  }
  hooks.lock_file = opts["lock"];
  const std::string prompt = opts["prompt"];
  hooks.privileged = [&](const std::vector<std::string>& command) -> Result<ChildProcess> {
    if (prompt.empty()) return make_error("no administrator prompt in this run", ErrorKind::Permission);
    return start_through(prompt, command);
  };

  // --ahead <folder>: staged first, as a fetch ahead does (on the administrator path the verified archive
  // waits in that folder, the person's cache), then installed.
  auto installed = [&]() -> Result<Installation> {
    if (opts.count("ahead") == 0) return download_and_install_archive(source, opts["location"], hooks);
    StageOptions ahead;
    ahead.ahead = true;
    ahead.elsewhere = opts["ahead"];
    auto staged = stage_update(source, opts["location"], hooks, std::move(ahead));
    if (!staged) return staged.error();
    if (auto recorded = record_staged(*staged); !recorded) return recorded.error();
    std::cout << "staged " << staged->folder.path().string() << std::endl;
    return install_staged(std::move(*staged), hooks);
  }();
  if (!installed) {
    std::cout << "error: " << installed.error().message << "\nkind: " << updater::error_kind_name(installed.error().kind)
              << std::endl;
    return 1;
  }
  std::cout << "installed" << std::endl;
  if (hold) {
    for (;;) pause();
  }
  if (roll_back) {
    auto undone = installed->roll_back(hooks.on_step);
    std::cout << (undone ? "rolled-back" : "roll-back-failed " + undone.error().message) << std::endl;
    return undone ? 0 : 1;
  }
  installed->discard();
  std::cout << "discarded" << std::endl;
  return 0;
}
