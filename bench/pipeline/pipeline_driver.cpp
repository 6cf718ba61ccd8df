// The product side of the update-pipeline benchmarks: Korvanta's updater library in a process of its own,
// started inside the benchmark's clock, as the product uses it once a person has said "Yes".
//
//   pipeline_driver install --url URL --signature B64 --version V --location BUNDLE --executable PATH
//                           --current-version V --pubkey B64 --ca F [--patch-url URL --patch-signature B64]
//   pipeline_driver check   --endpoint URL --pubkey B64 --ca F --executable PATH --current-version V
//
// install: from the manifest's values given as arguments (the archive's URL, its signature, the announced
//          version), the install location and what the product knows of itself (its executable's path, its
//          version, the key and the extra CA it trusts), runs UpdateService::download_and_install as the update flow
//          does (with the patch from the current version first, when one is given, as a manifest's
//          "patches" offers it), then hands over as the product does: starts the new bundle's executable (the one its
//          Info.plist names, found from the running executable's path PATH) with the ready pipe in
//          KORVANTA_READY_FD, and watches it until it says it is ready. Only then, outside any clock, the
//          old bundle is discarded, and one JSON line is printed:
//            {"clock": {"main": T, "ready": T, "installed": T, "launched": T},
//             "steps": {"downloaded": T, "verified": T, ...},
//             "rss_before_kib": R, "peak_kib": P, "peak_reset": true, "version": "0.2.2"}
//          Every T is a moment on the system-wide monotonic clock (CLOCK_MONOTONIC, as Python's
//          time.monotonic()), so that the benchmark can set them against its own start of the process and
//          against the new version's own start: "main" on entering main, "ready" once the process is set up
//          (crypto started, arguments read) just before the download, "steps" when the installation
//          reported each InstallStep, "installed" when download_and_install returned, "launched" when the
//          new version's process was started. rss_before_kib is VmRSS at "ready", peak_kib VmHWM when
//          download_and_install returned; the peak is reset to the current size at "ready" (writing 5 to
//          /proc/self/clear_refs), and "peak_reset" says whether that worked.
// check:   one UpdateService::check(), printing {"version": "0.2.2"} (or null when nothing is newer).
//
// The executable must lie inside a real bundle (<name>.app/Contents/MacOS/<name>, with Contents/Info.plist).
// Exit status 0 on success, 1 with the error on stderr.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/relaunch.h"
#include "app/update_handover.h"
#include "common/crypto.h"
#include "config/semver.h"
#include "config/url.h"
#include "system/process_launch.h"
#include "updater/install/install_step.h"
#include "updater/update_service.h"

namespace {

using korvanta::Result;
using korvanta::updater::InstallStep;
using korvanta::updater::UpdateService;
using korvanta::updater::UpdateSettings;

// A moment on CLOCK_MONOTONIC in seconds (steady_clock is that clock with glibc and libstdc++).
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int fail(const std::string& what) {
  std::cerr << "pipeline_driver: " << what << "\n";
  return 1;
}

// A "VmXXX:" line of /proc/self/status, in KiB (-1 when missing).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets the peak resident size (VmHWM) back to the current one; false where the kernel does not allow it.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}


// The service as the product builds it at start-up: the key it trusts, the extra CA of test builds, the
// endpoint (for a check) and the running version.
UpdateService make_service(std::map<std::string, std::string>& options, std::optional<korvanta::Url> endpoint,
                           korvanta::SemVer current_version) {
  UpdateSettings settings;
  if (endpoint) settings.endpoints.push_back(*endpoint);
  settings.pubkey = options["--pubkey"];  // base64 of the minisign .pub file, as the product holds it
  settings.current_version = std::move(current_version);
  settings.extra_ca_file = options["--ca"];
  const std::string executable = options["--executable"];
  return UpdateService(
      settings, [executable]() -> Result<std::string> { return executable; },
      [](const std::vector<std::string>&) -> Result<korvanta::ChildProcess> {
        return korvanta::make_error("the benchmark has no administrator prompt");
      });
}

int check(std::map<std::string, std::string>& options) {
  for (const char* name : {"--endpoint", "--pubkey", "--ca", "--executable", "--current-version"}) {
    if (!options.count(name)) return fail(std::string("missing ") + name);
  }
  auto endpoint = korvanta::Url::parse(options["--endpoint"]);
  if (!endpoint) return fail(endpoint.error().message);
  auto current = korvanta::SemVer::parse(options["--current-version"]);
  if (!current) return fail(current.error().message);
  const UpdateService service = make_service(options, *endpoint, *current);
  auto checked = service.check();
  if (!checked) return fail("check: " + checked.error().message);
  nlohmann::json out = {{"version", *checked ? nlohmann::json((*checked)->version) : nlohmann::json(nullptr)}};
  std::cout << out.dump() << std::endl;
  return 0;
}

// What the product's hand-over does before its new version runs (src/app/update_handover.cpp, without
// the windows this process does not have): a ready pipe, the new bundle's executable as its Info.plist
// names it, started detached with the pipe's writing end. Gives the process id and the reading end.
Result<std::pair<pid_t, int>> start_new_version(const std::string& executable) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return korvanta::make_error(std::strerror(errno));
  korvanta::system::LaunchOptions options;
  options.extra_environment = {std::string(korvanta::kReadyDescriptorVariable) + "=" + std::to_string(pipe_ends[1])};
  options.inherited_fd = pipe_ends[1];
  options.reap = false;
  korvanta::LaunchContext launch;
  launch.executable = executable;
  launch.arguments = {executable};
  auto launched = korvanta::launch_again(korvanta::Launcher(&korvanta::system::launch_detached), launch, options);
  close(pipe_ends[1]);
  if (!launched || !*launched) {
    close(pipe_ends[0]);
    return korvanta::make_error(launched ? "no executable to start" : launched.error().message);
  }
  return std::make_pair(**launched, pipe_ends[0]);
}

int install(std::map<std::string, std::string>& options, double main_at) {
  for (const char* name :
       {"--url", "--signature", "--version", "--location", "--executable", "--pubkey", "--ca", "--current-version"}) {
    if (!options.count(name)) return fail(std::string("missing ") + name);
  }
  auto current = korvanta::SemVer::parse(options["--current-version"]);
  if (!current) return fail(current.error().message);
  korvanta::updater::AvailableUpdate update;
  update.version = options["--version"];
  update.download_url = options["--url"];
  update.signature = options["--signature"];
  update.current_version = options["--current-version"];
  update.install_location = options["--location"];
  if (options.count("--patch-url") && options.count("--patch-signature"))
    update.patch = korvanta::updater::PatchOffer{options["--current-version"], options["--patch-url"],
                                                 options["--patch-signature"], std::nullopt};
  // No endpoint: the manifest's values are given.
  const UpdateService service = make_service(options, std::nullopt, *current);

  const long rss_before = status_kib("VmRSS");
  const bool peak_reset = reset_peak();
  const double ready_at = now_seconds();
  nlohmann::json steps = nlohmann::json::object();
  auto installed = service.download_and_install(update, {}, {},
                                                [&steps](InstallStep step) { steps[std::string(korvanta::updater::step_name(step))] = now_seconds(); });
  const double installed_at = now_seconds();
  const long peak = status_kib("VmHWM");
  if (!installed) return fail("download_and_install: " + installed.error().message);

  auto started = start_new_version(options["--executable"]);
  const double launched_at = now_seconds();
  if (!started) return fail("starting the new version: " + started.error().message);
  // Not timed from here on: the benchmark's clock has stopped when the new version began to run.
  const auto [pid, ready_fd] = *started;
  const auto outcome = korvanta::system::watch(pid, ready_fd, korvanta::kReadyLimit);
  close(ready_fd);
  using Kind = korvanta::system::WatchOutcome::Kind;
  const bool works = outcome.kind == Kind::Ready || outcome.kind == Kind::StillRunning ||
                     (outcome.kind == Kind::Exited && outcome.code == 0);  // as the product judges it
  if (!works) return fail("the new version did not start");
  installed->discard();

  nlohmann::json out = {
      {"clock", {{"main", main_at}, {"ready", ready_at}, {"installed", installed_at}, {"launched", launched_at}}},
      {"steps", steps},
      {"rss_before_kib", rss_before},
      {"peak_kib", peak},
      {"peak_reset", peak_reset},
      {"version", update.version}};
  std::cout << out.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double main_at = now_seconds();
  if (argc < 2) return fail("usage: pipeline_driver install|check --name value ...");
  const std::string mode = argv[1];
  if (mode != "install" && mode != "check") return fail("unknown mode " + mode);
  if (auto ready = korvanta::initialise_crypto(); !ready) return fail(ready.error().message);
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  return mode == "check" ? check(options) : install(options, main_at);
}
