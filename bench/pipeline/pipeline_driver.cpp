// The product side of the update-pipeline benchmarks: Korvanta's own UpdateService, in a process of its
// own, against the benchmark's server.
//
//   pipeline_driver install --endpoint URL --pubkey B64 --ca F --executable PATH --current-version V
//   pipeline_driver check   (the same options)
//
// install: checks the manifest (not timed), then times UpdateService::download_and_install from the start
//          of the download until it returns (the new bundle in place; the program could restart now),
//          and prints one JSON line:
//            {"seconds": S, "rss_before_kib": R, "peak_kib": P, "peak_reset": true,
//             "steps": {"downloaded": S1, "verified": S2, ...}, "version": "0.2.2"}
//          rss_before_kib is VmRSS just before the download, peak_kib VmHWM once it has returned. The peak
//          is reset to the current size just before the download (writing 5 to /proc/self/clear_refs),
//          so that it covers the download and install alone; "peak_reset" says whether that worked. The
//          old bundle is discarded afterwards, outside the timing, as the product does once the new
//          version runs. "steps" holds when each step of the installation ended, in seconds from the start.
// check:   one UpdateService::check(), printing {"version": "0.2.2"} (or null when nothing is newer).
//
// The executable must lie inside a real bundle (<name>.app/Contents/MacOS/<name>, with Contents/Info.plist):
// the check derives the install location from it. Exit status 0 on success, 1 with the error on stderr.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "config/semver.h"
#include "config/url.h"
#include "updater/update_service.h"

namespace {

using korvanta::Result;
using korvanta::updater::UpdateService;
using korvanta::updater::UpdateSettings;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: pipeline_driver install|check --endpoint URL --pubkey B64 --ca F "
                            "--executable PATH --current-version V");
  const std::string mode = argv[1];
  if (mode != "install" && mode != "check") return fail("unknown mode " + mode);
  if (auto ready = korvanta::initialise_crypto(); !ready) return fail(ready.error().message);
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* name : {"--endpoint", "--pubkey", "--ca", "--executable", "--current-version"}) {
    if (!options.count(name)) return fail(std::string("missing ") + name);
  }

  UpdateSettings settings;
  auto endpoint = korvanta::Url::parse(options["--endpoint"]);
  if (!endpoint) return fail(endpoint.error().message);
  settings.endpoints.push_back(*endpoint);
  settings.pubkey = options["--pubkey"];  // base64 of the minisign .pub file, as the product holds it
  auto current = korvanta::SemVer::parse(options["--current-version"]);
  if (!current) return fail(current.error().message);
  settings.current_version = *current;
  settings.extra_ca_file = options["--ca"];

  const std::string executable = options["--executable"];
  UpdateService service(
      settings, [executable]() -> Result<std::string> { return executable; },
      [](const std::vector<std::string>&) -> Result<void> {
        return korvanta::make_error("the benchmark has no administrator prompt");
      });

  auto checked = service.check();
  if (!checked) return fail("check: " + checked.error().message);
  if (mode == "check") {
    nlohmann::json out = {{"version", *checked ? nlohmann::json((*checked)->version) : nlohmann::json(nullptr)}};
    std::cout << out.dump() << std::endl;
    return 0;
  }
  if (!*checked) return fail("check: the manifest offers nothing newer than " + options["--current-version"]);
  const auto& update = **checked;

  const long rss_before = status_kib("VmRSS");
  const bool peak_reset = reset_peak();
  const auto start = std::chrono::steady_clock::now();
  // When each step of the installation ended, in seconds from the start: where the time goes.
  nlohmann::json steps = nlohmann::json::object();
  auto on_step = [&steps, start](korvanta::updater::InstallStep step) {
    static const std::map<korvanta::updater::InstallStep, const char*> names = {
        {korvanta::updater::InstallStep::Downloaded, "downloaded"},
        {korvanta::updater::InstallStep::Verified, "verified"},
        {korvanta::updater::InstallStep::Unpacked, "unpacked"},
        {korvanta::updater::InstallStep::Checked, "checked"},
        {korvanta::updater::InstallStep::MovedAside, "moved_aside"},
        {korvanta::updater::InstallStep::Swapped, "swapped"},
        {korvanta::updater::InstallStep::Finished, "finished"}};
    steps[names.at(step)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto installed = service.download_and_install(update, {}, {}, on_step);
  const auto end = std::chrono::steady_clock::now();
  const long peak = status_kib("VmHWM");
  if (!installed) return fail("download_and_install: " + installed.error().message);

  nlohmann::json out = {{"seconds", std::chrono::duration<double>(end - start).count()},
                        {"rss_before_kib", rss_before},
                        {"peak_kib", peak},
                        {"peak_reset", peak_reset},
                        {"steps", steps},
                        {"version", update.version}};
  std::cout << out.dump() << std::endl;
  installed->discard();
  return 0;
}
