// A small program that runs one real installation, for tests that must stop or kill the installing
// process, or run it as another user:
//
//   install_driver --location <bundle> --url <archive URL> --ca <PEM> --pubkey <base64> --signature <base64>
//                  --version <v> [--pause-at <step>] [--no-exchange] [--privileged-dir <dir>]
//
// It prints each step's name as it is reached. With --pause-at it prints "paused" after that step and
// waits to be killed. --no-exchange takes the two-rename path. --privileged-dir hands privileged commands
// to whoever watches that folder (a test running as root, in place of the prompt): the argument vector
// goes to <dir>/request as NUL-separated words, and the outcome (an exit status) is read from
// <dir>/response. On success the old bundle is discarded, as the restart does, and "installed" printed.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "updater/installer.h"

namespace {

using namespace korvanta;
using namespace korvanta::updater;

const char* step_name(InstallStep step) {
  switch (step) {
    case InstallStep::Downloaded: return "downloaded";
    case InstallStep::Verified: return "verified";
    case InstallStep::Unpacked: return "unpacked";
    case InstallStep::Checked: return "checked";
    case InstallStep::MovedAside: return "moved-aside";
    case InstallStep::Swapped: return "swapped";
    case InstallStep::Finished: return "finished";
  }
  return "?";
}

Result<void> ask_watcher(const std::string& dir, const std::vector<std::string>& argv) {
  std::string words;
  for (const auto& w : argv) words += w + '\0';
  const std::string request = dir + "/request", response = dir + "/response";
  std::ofstream(request + ".tmp", std::ios::binary) << words;
  std::rename((request + ".tmp").c_str(), request.c_str());
  for (;;) {
    std::ifstream in(response);
    int status = -1;
    if (in >> status) {
      std::remove(response.c_str());
      if (status == 0) return success();
      return make_error("the privileged command failed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto ready = initialise_crypto(); !ready) {
    std::cerr << ready.error().message << "\n";
    return 2;
  }
  std::map<std::string, std::string> opts;
  bool no_exchange = false;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--no-exchange") {
      no_exchange = true;
    } else if (key.rfind("--", 0) == 0 && i + 1 < argc) {
      opts[key.substr(2)] = argv[++i];
    } else {
      std::cerr << "bad argument: " << key << "\n";
      return 2;
    }
  }

  ArchiveSource source;
  source.url = opts["url"];
  source.http.user_agent = "install-driver";
  source.http.extra_ca_file = opts["ca"];
  source.http.stall_timeout = std::chrono::seconds(10);
  source.pubkey = opts["pubkey"];
  source.signature = opts["signature"];
  source.announced_version = opts["version"];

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
  const std::string privileged_dir = opts["privileged-dir"];
  hooks.privileged = [&](const std::vector<std::string>& command) -> Result<void> {
    if (privileged_dir.empty()) return make_error("no administrator prompt in this run");
    return ask_watcher(privileged_dir, command);
  };

  auto installed = download_and_install_archive(source, opts["location"], hooks);
  if (!installed) {
    std::cout << "error: " << installed.error().message << std::endl;
    return 1;
  }
  installed->discard();
  std::cout << "installed" << std::endl;
  return 0;
}
