#!/usr/bin/python3
"""The update pipeline against the command-line tools, like for like: Korvanta's updater library in a
process of its own (bench/pipeline/pipeline_driver.cpp: UpdateService::download_and_install from the
manifest's values, then the product's hand-over, which starts the new version) and
bench/common/update_with_tools.sh --start (curl, minisign, tar, sync, mv, mv, sync, exec) replace the same
installed bundle with the same signed archive, served over HTTPS on loopback, in turns.

    time         both sides: from just before the process is started until the new bundle's executable
                 (bench/pipeline/new_version.c) runs; each side's old bundle is removed after that
    peak memory  the installing process's peak resident size (VmHWM) above its resident size (VmRSS)
                 just before the download; also for an archive ten times larger (not with --quick)
    check        one UpdateService::check() as a whole process against curl fetching the same manifest
                 (information only)

Where each side's time goes is printed on stderr: the product's from its own clock (the moments it
entered main, was set up, and reported each installation step), the tools' from one more run, not
counted, with each step's end noted.

    run.py [--quick] [--rounds N]
"""

import base64
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
import harness  # noqa: E402
import payload  # noqa: E402

TIME_GOAL = 0.40
MEMORY_GOAL_MIB = 64
LARGE_COPIES = 10  # the larger archive holds the payload this many times
LARGE_ROUNDS = 3
OLD, NEW = "0.2.1", "0.2.2"
PRODUCT, TOOLS, CURL = "korvanta", "command-line tools", "curl"
TOOLS_SCRIPT = os.path.join(harness.BENCH_DIR, "common", "update_with_tools.sh")


class Release:
    """A signed archive of NEW and the manifest that announces it, under `route` on the server."""

    def __init__(self, folder, files, copies, server, route):
        self.files, self.copies = files, copies
        self.archive = os.path.join(folder, f"Korvanta-{NEW}.app.tar.gz")
        self.signature_file = self.archive + ".minisig"
        self.url = f"{server.base}{route}/Korvanta-{NEW}.app.tar.gz"
        self.manifest_url = f"{server.base}{route}/latest.json"
        self.manifest = os.path.join(folder, "latest.json")
        self.size = os.path.getsize(self.archive)
        with open(self.signature_file, "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.signature = signature  # base64 of the signature file, as the manifest gives it
        payload.manifest(self.manifest, NEW, self.url, signature)

    def routes(self, route):
        return {f"{route}/latest.json": {"body_file": self.manifest, "headers": {"Content-Type": "application/json"}},
                f"{route}/Korvanta-{NEW}.app.tar.gz": {"body_file": self.archive}}


def app_files(folder, new_executable):
    """The bundle's own files (no payload) for both versions: {version: {path in bundle: source}}. The
    new version's executable notes when it runs."""
    os.makedirs(folder, exist_ok=True)
    apps = {}
    for version in (OLD, NEW):
        plist = os.path.join(folder, f"Info-{version}.plist")
        with open(plist, "wb") as f:
            f.write(payload.info_plist(version))
        executable = new_executable if version == NEW else "/usr/bin/true"
        apps[version] = {"Contents/Info.plist": plist, f"Contents/MacOS/{payload.EXECUTABLE}": executable}
    return apps


def make_archive(folder, apps, files, copies, secret):
    archive = os.path.join(folder, f"Korvanta-{NEW}.app.tar.gz")
    harness.log(f"packing {payload.describe(files, copies)} into {archive}")
    payload.pack(archive, apps[NEW], files, copies)
    payload.sign(archive, secret, NEW)


def check_argv(driver, release, server, pubkey_b64, installed):
    return [driver, "check", "--endpoint", release.manifest_url, "--pubkey", pubkey_b64, "--ca", server.ca,
            "--executable", installed.executable, "--current-version", OLD]


def install_argv(driver, release, server, pubkey_b64, installed):
    """The manifest's values (URL, signature, version), the install location, and what the running
    product knows of itself (its executable, its version, its key, its extra CA)."""
    return [driver, "install", "--url", release.url, "--signature", release.signature, "--version", NEW,
            "--location", installed.bundle, "--executable", installed.executable, "--current-version", OLD,
            "--pubkey", pubkey_b64, "--ca", server.ca]


def new_version_started(log):
    """When the new version's executable ran (it appends that moment to `log`); exactly once."""
    try:
        with open(log) as f:
            moments = [float(line) for line in f if line.strip()]
        os.remove(log)
    except (OSError, ValueError) as e:
        raise harness.BenchmarkError(f"the new version left no start time: {e}")
    if len(moments) != 1:
        raise harness.BenchmarkError(f"the new version ran {len(moments)} times, not once")
    return moments[0]


# The product's installation steps as its profile names them (a step not named here keeps its own name).
STEP_PARTS = {"downloaded": "download", "verified": "verification", "unpacked": "unpacking", "checked": "check",
              "durable": "durability", "moved-aside": "move aside", "swapped": "swap", "finished": "finish"}


def product_profile(started, result, runs):
    """Where the product's time went, from its own moments: [(part, seconds)]."""
    clock = result["clock"]
    steps = sorted(result["steps"].items(), key=lambda item: item[1])
    marks = [("process start", clock["main"]), ("set-up", clock["ready"])]
    marks += [(STEP_PARTS.get(name, name), moment) for name, moment in steps]
    marks += [("return", clock["installed"]), ("hand-over", runs)]
    return harness.intervals(started, marks)


def profile_line(parts):
    return ", ".join(f"{name} {seconds:.3f}" for name, seconds in parts)


def run_product(bench, driver, release, server, pubkey_b64, installed, apps):
    installed.reset(apps[OLD], release.files, release.copies)
    log = os.path.join(bench.work, "new-version-started")
    env = dict(installed.env(), BENCH_STARTED_LOG=log)
    finished = bench.run_process(install_argv(driver, release, server, pubkey_b64, installed), env=env)
    result = json.loads(finished.stdout.strip().splitlines()[-1])
    runs = new_version_started(log)
    if not result["peak_reset"]:
        harness.log("  (the kernel did not reset the peak: it also covers the set-up before the download)")
    installed.check_replaced(release.files, release.copies, NEW)
    result["seconds"] = runs - finished.started
    result["profile"] = product_profile(finished.started, result, runs)
    return result


def run_tools(bench, release, server, public_key, installed, apps, step_log=None):
    """One run of the tools' script; returns (seconds, the monotonic start, the new version's start)."""
    installed.reset(apps[OLD], release.files, release.copies)
    log = os.path.join(bench.work, "new-version-started")
    env = dict(installed.env(), BENCH_STARTED_LOG=log)
    if step_log:
        env["STEP_LOG"] = step_log
    finished = bench.run_process(["/bin/sh", TOOLS_SCRIPT, installed.bundle, release.url, server.ca, public_key,
                                  release.signature_file, "--start"], env=env)
    runs = new_version_started(log)
    installed.remove_tools_leftover()  # the old bundle, after the clock
    installed.check_replaced(release.files, release.copies, NEW)
    return runs - finished.started, finished.started, runs


def tools_profile(bench, release, server, public_key, installed, apps):
    """One more run of the tools, not counted, with each step's end noted (`date`, the wall clock, set
    against the monotonic one): where their time goes, [(part, seconds)]."""
    step_log = os.path.join(bench.work, "steps.txt")
    offset = time.monotonic() - time.time()
    _, started, runs = run_tools(bench, release, server, public_key, installed, apps, step_log)
    with open(step_log) as f:
        marks = [(name, float(at) + offset) for name, at in (line.split() for line in f)]
    os.remove(step_log)
    parts = {"start": "process start", "curl": "download", "minisign": "verification", "tar": "unpacking",
             "sync": "durability", "swap": "swap"}
    return harness.intervals(started, [(parts.get(name, name), at) for name, at in marks] + [("exec", runs)])


def megabytes(size):
    return f"{size / 1e6:.1f}" if size < 10e6 else f"{size / 1e6:.0f}"


def mib(kib):
    return kib / 1024


def main():
    args, rounds, warmup = harness.options(__doc__, "small archive, one round, no larger archive")
    size = "quick" if args.quick else "full"

    with harness.Bench("pipeline") as bench:
        build = harness.build_release({}, ["pipeline_driver", "pipeline_new_version"])
        driver = os.path.join(build, "bench", "pipeline", "pipeline_driver")
        public_key, secret, pubkey_b64 = payload.keys()
        apps = app_files(os.path.join(payload.CACHE_DIR, "pipeline-app"),
                         os.path.join(build, "bench", "pipeline", "pipeline_new_version"))
        files = payload.select_files(**payload.SIZES[size])
        cache = os.path.join(payload.CACHE_DIR, f"pipeline-{size}")
        stamp = payload.stamp_of([(s, r, n, int(os.stat(s).st_mtime)) for s, r, n in files],
                                 *apps[NEW].values(), public_key)
        payload.cached(cache, stamp, lambda: make_archive(cache, apps, files, 1, secret),
                       [f"Korvanta-{NEW}.app.tar.gz", f"Korvanta-{NEW}.app.tar.gz.minisig"])
        large_dir = os.path.join(bench.work, "large")
        server = bench.start_server({})
        release = Release(cache, files, 1, server, "/pipeline")
        routes = release.routes("/pipeline")
        server.set_routes(routes)
        installed = payload.Installed(bench.work)
        harness.log(f"pipeline: {payload.describe(files)}, archive {release.size / 1e6:.1f} MB; {rounds} round(s) "
                    f"after {warmup} warm-up run(s) of each side")

        times = {PRODUCT: [], TOOLS: []}
        product_parts = []
        growth = []
        for round_, side in harness.schedule([PRODUCT, TOOLS], rounds, warmup):
            label = "warm-up" if round_ is None else f"round {round_ + 1}"
            if side == PRODUCT:
                result = run_product(bench, driver, release, server, pubkey_b64, installed, apps)
                seconds = result["seconds"]
                grown = result["peak_kib"] - result["rss_before_kib"]
                harness.log(f"  {label:>8} {side:<18} {seconds:7.3f} s  resident {mib(result['rss_before_kib']):6.1f} "
                            f"MiB before, peak +{mib(grown):.1f} MiB; {profile_line(result['profile'])}")
                if round_ is not None:
                    growth.append(grown)
                    product_parts.append(result["profile"])
            else:
                seconds, _, _ = run_tools(bench, release, server, public_key, installed, apps)
                harness.log(f"  {label:>8} {side:<18} {seconds:7.3f} s")
            if round_ is not None:
                times[side].append(seconds)

        harness.log(f"  where the time goes, s ({PRODUCT}, medians of the rounds): {harness.profile_text(product_parts)}")
        tools_parts = tools_profile(bench, release, server, public_key, installed, apps)
        harness.log(f"  where the time goes, s ({TOOLS}, one more run, not counted): "
                    f"{harness.profile_text([tools_parts])}")

        large_growth = []
        if not args.quick:
            os.makedirs(large_dir)
            make_archive(large_dir, apps, files, LARGE_COPIES, secret)
            large = Release(large_dir, files, LARGE_COPIES, server, "/pipeline/large")
            server.set_routes(dict(routes, **large.routes("/pipeline/large")))
            harness.log(f"pipeline, larger archive: {payload.describe(files, LARGE_COPIES)}, archive "
                        f"{large.size / 1e6:.1f} MB; {LARGE_ROUNDS} run(s) of {PRODUCT}")
            for r in range(LARGE_ROUNDS):
                result = run_product(bench, driver, large, server, pubkey_b64, installed, apps)
                grown = result["peak_kib"] - result["rss_before_kib"]
                harness.log(f"  round {r + 1} {PRODUCT:<18} {result['seconds']:7.3f} s  resident "
                            f"{mib(result['rss_before_kib']):6.1f} MiB before, peak +{mib(grown):.1f} MiB; "
                            f"{profile_line(result['profile'])}")
                large_growth.append(grown)
            shutil.rmtree(installed.apps_dir, ignore_errors=True)
            shutil.rmtree(large_dir, ignore_errors=True)  # 1.6 GB unpacked, 0.6 GB packed: not kept

        # The check: whole processes, the product's check against curl fetching the same manifest.
        check_times = {PRODUCT: [], CURL: []}
        installed.reset(apps[OLD], files[:1], 1)
        for round_, side in harness.schedule([PRODUCT, CURL], rounds, warmup):
            if side == PRODUCT:
                argv = check_argv(driver, release, server, pubkey_b64, installed)
            else:
                argv = ["curl", "--silent", "--show-error", "--fail", "--cacert", server.ca, "-H",
                        "Accept: application/json", "-o", "/dev/null", release.manifest_url]
            seconds, out = bench.run(argv, env=installed.env())
            if side == PRODUCT and json.loads(out)["version"] != NEW:
                raise harness.BenchmarkError(f"the check found {out.strip()}, not {NEW}")
            harness.log(f"  {'warm-up' if round_ is None else f'round {round_ + 1}':>8} check {side:<9} "
                        f"{seconds * 1000:6.1f} ms")
            if round_ is not None:
                check_times[side].append(seconds)

    for side in times:
        harness.log(f"  median   {side:<18} {harness.median(times[side]):7.3f} s")
    t_ours, t_tools = harness.median(times[PRODUCT]), harness.median(times[TOOLS])
    print(harness.report_line("update pipeline time", f"{t_ours:.2f} s", t_ours / t_tools, TOOLS, TIME_GOAL),
          flush=True)
    small = mib(harness.median(growth))
    label = f"{megabytes(release.size)} MB archive"
    print(f"update peak memory ({label}): +{small:.1f} MiB over the resident size before the download "
          f"({harness.judgement(round(small, 1), MEMORY_GOAL_MIB, 'MiB')})", flush=True)
    if large_growth:
        big = mib(harness.median(large_growth))
        met = round(big, 1) <= MEMORY_GOAL_MIB and round(big / small, 2) <= 1.00
        print(f"update peak memory ({megabytes(large.size)} MB archive): +{big:.1f} MiB over the resident size "
              f"before the download, {big / small:.2f}x the {label}'s (goal ≤ {MEMORY_GOAL_MIB} MiB and ≤ 1.00x"
              f"{'' if met else ': missed'})", flush=True)
    c_ours, c_curl = harness.median(check_times[PRODUCT]), harness.median(check_times[CURL])
    print(harness.report_line("update check", f"{c_ours * 1000:.0f} ms", c_ours / c_curl, CURL, None), flush=True)


if __name__ == "__main__":
    try:
        main()
    except harness.BenchmarkError as e:
        harness.log(f"pipeline benchmark broken: {e}")
        sys.exit(1)
