#!/usr/bin/python3
"""An update as the user sees it: the real program, built as 0.2.1 and 0.2.2 with the same payload in
Contents/Resources (about 160 MB in about 6,000 files, bench/common/payload.py), 0.2.2 released with the
maker's tools/release.sh and served over HTTPS on loopback. 0.2.1 runs under Xvfb in a fresh session;
its silent check (5 s after start) offers the update and the benchmark presses "Yes".

    product  from pressing "Yes" (just before xdotool sends Return to the focused offer) until a process
             other than the old one runs the bundle's executable (/proc/<pid>/exe, polled every 2 ms);
             the old process then removes its old bundle once the new version says it is ready, and the
             benchmark waits for it to end, outside the clock
    tools    bench/common/update_with_tools.sh --start on the same archive and server (curl, minisign -Vm,
             tar -xzf, sync -f, mv, mv, sync) ending by starting the new executable; from just before the
             script is started until a process runs the bundle's executable; the old bundle it leaves
             beside the bundle is removed after that, outside the clock

    fetched ahead  the product built with fetching ahead (the others are built without it, as a metered
             network has it): its silent check fetches, verifies, unpacks and stages the update before the
             offer appears; the same clock, from "Yes" to the new process (goal at most 0.10x the tools)

Then, unless --quick, a run over a link of a given speed (the server sends at 20 and at 100 Mbit/s): one
round each of what the person waits for after "Yes" with the patch (from 0.2.1, the manifest offering it),
the full archive, fetched ahead, and the tools.

Where each side's time goes is printed on stderr, from what can be seen outside the program: when the
archive's request reached the server, when the install location first held another folder than the old
bundle, and when the new process ran.

    run.py [--quick] [--rounds N]
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
import harness  # noqa: E402
import payload  # noqa: E402

GOAL = 0.50
AHEAD_GOAL = 0.10
OLD, NEW = "0.2.1", "0.2.2"
OLD_AHEAD = "0.2.1-ahead"  # OLD built with fetching ahead
PRODUCT, AHEAD, TOOLS = "korvanta", "korvanta fetched ahead", "command-line tools"
PATCH_ROUTE = f"/dist/Korvanta-{OLD}-to-{NEW}.kvdelta"
LINK_MBITS = (20, 100)
OFFER_TITLE = "Orbelune更新"
MANIFEST_ROUTE = "/korvanta/stable/macos/latest.json"
ARCHIVE_ROUTE = f"/dist/Korvanta-{NEW}.app.tar.gz"  # where release() says it lies (--base-url)
OFFER_TIMEOUT_S = 180  # fetched ahead over the slowest link, the offer comes after the download
NEW_PROCESS_TIMEOUT_S = 180
OLD_PROCESS_END_TIMEOUT_S = 120
POLL_S = 0.002
# The start-up benchmark's build folder: the program is compiled once for every benchmark; switching the
# compiled-in settings compiles only their own source again.
BUILD_DIR = harness.RELEASE_BUILD_DIR
TOOLS_SCRIPT = os.path.join(harness.BENCH_DIR, "common", "update_with_tools.sh")
PAGE = "<!doctype html><meta charset=utf-8><title>Chart</title><p>Chart</p>"


def configured_version():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            found = re.search(r"^KORVANTA_VERSION:STRING=(.*)$", f.read(), re.M)
            return found.group(1) if found else None
    except OSError:
        return None


def build_apps(server, pubkey_b64):
    """Builds the bundle as OLD and as NEW in one build folder (the version it is configured with first)
    and keeps a copy of each:
    {version: {path inside the bundle: file}}."""
    versions = [OLD, NEW, OLD_AHEAD]
    if configured_version() == NEW:
        versions = [NEW, OLD, OLD_AHEAD]
    apps = {}
    for version in versions:
        harness.build_release({
            "KORVANTA_VERSION": OLD if version == OLD_AHEAD else version,
            "KORVANTA_FETCH_AHEAD": "ON" if version == OLD_AHEAD else "OFF",
            "KORVANTA_PAGE_URL": f"{server.base}/chart",
            "KORVANTA_UPDATE_ENDPOINTS": f"{server.base}{MANIFEST_ROUTE}",
            "KORVANTA_UPDATE_PUBKEY": pubkey_b64,
            "KORVANTA_EXTRA_CA_FILE": server.ca,
        }, ["bundle", "korvanta-delta"], build_dir=BUILD_DIR)
        kept = os.path.join(payload.CACHE_DIR, f"update-app-{version}", payload.BUNDLE)
        shutil.rmtree(kept, ignore_errors=True)
        shutil.copytree(os.path.join(BUILD_DIR, payload.BUNDLE), kept, symlinks=True)
        apps[version] = {os.path.relpath(os.path.join(folder, name), kept): os.path.join(folder, name)
                         for folder, _, names in os.walk(kept) for name in names}
    return apps


def release(bench, server, apps, files, secret, public_key, size):
    """NEW with the payload, released with tools/release.sh into the cache (made again only when the
    program, the payload, the key or the server's address changed), with a patch from OLD beside it (its
    manifest "latest-delta.json"). Returns the output folder."""
    dist = os.path.join(payload.CACHE_DIR, f"update-release-{size}")
    stamp = payload.stamp_of([(s, r, n, int(os.stat(s).st_mtime)) for s, r, n in files],
                             *[apps[v][k] for v in (OLD, NEW) for k in sorted(apps[v])], public_key, server.base,
                             "with-patch")

    def make():
        source = os.path.join(bench.work, "release-source", payload.BUNDLE)
        previous = os.path.join(bench.work, "release-previous", payload.BUNDLE)
        harness.log(f"releasing {NEW} with {payload.describe(files)} in Contents/Resources (tools/release.sh)")
        payload.materialize(source, apps[NEW], files)
        tool = os.path.join(BUILD_DIR, "tools", "korvanta-delta", "korvanta-delta")
        release_sh = os.path.join(harness.SOURCE_DIR, "tools", "release.sh")
        common = ["--bundle", source, "--version", NEW, "--secret-key", secret, "--base-url", f"{server.base}/dist",
                  "--notes", "Benchmark payload."]
        bench.run([release_sh, *common, "--out", dist])
        payload.materialize(previous, apps[OLD], files)
        with_patch = os.path.join(bench.work, "release-delta")
        bench.run([release_sh, *common, "--out", with_patch, "--previous", previous, "--delta-tool", tool])
        shutil.copy(os.path.join(with_patch, "latest.json"), os.path.join(dist, "latest-delta.json"))
        shutil.copy(os.path.join(with_patch, f"Korvanta-{OLD}-to-{NEW}.kvdelta"), dist)
        for folder in (source, previous):
            shutil.rmtree(os.path.dirname(folder))
        shutil.rmtree(with_patch)

    payload.cached(dist, stamp, make, [f"Korvanta-{NEW}.app.tar.gz", f"Korvanta-{NEW}.app.tar.gz.minisig",
                                       "latest.json", "latest-delta.json", f"Korvanta-{OLD}-to-{NEW}.kvdelta"])
    return dist


def xdotool(bench, display, *args):
    _, out = bench.run(["xdotool", *args], env={"PATH": "/usr/bin:/bin", "DISPLAY": display.name}, timeout=30)
    return out


def wait_for_offer(bench, display, program):
    deadline = time.monotonic() + OFFER_TIMEOUT_S
    while time.monotonic() < deadline:
        if not program.alive():
            raise harness.BenchmarkError(f"0.2.1 ended (status {program.proc.returncode}) before its offer:\n"
                                         f"{program.output()}")
        try:
            windows = xdotool(bench, display, "search", "--name", f"^{OFFER_TITLE}$").split()
        except harness.BenchmarkError:  # xdotool search fails when nothing matches
            windows = []
        if windows:
            return windows[-1]
        time.sleep(0.1)
    raise harness.BenchmarkError(f"no update offer within {OFFER_TIMEOUT_S} s:\n{program.output()}")


def wait_for_new_process(installed, old_inode, exclude, program, started):
    """Polls until a process other than those in `exclude` runs the bundle's executable. Returns the time
    then and the first time the install location held another folder than the one at the start
    (`old_inode`) or none."""
    deadline = started + NEW_PROCESS_TIMEOUT_S
    replaced = None
    while True:
        now = time.monotonic()
        if replaced is None and install_location_inode(installed) != old_inode:
            replaced = now
        if harness.processes_running(installed.executable, exclude):
            return now, replaced if replaced is not None else now
        if now > deadline:
            raise harness.BenchmarkError(f"no new process of {installed.executable} within "
                                         f"{NEW_PROCESS_TIMEOUT_S} s:\n{program.output()}")
        if program.proc.poll() not in (None, 0):
            raise harness.BenchmarkError(f"{program.argv[0]} failed (status {program.proc.returncode}):\n"
                                         f"{program.output()}")
        time.sleep(POLL_S)


def install_location_inode(installed):
    try:
        return os.stat(installed.bundle).st_ino
    except OSError:
        return None


def profile(server, started, replaced, runs):
    """Where a side's time went, as seen from outside: [(part, seconds)]."""
    requested = server.first_arrival(ARCHIVE_ROUTE, started) or server.first_arrival(PATCH_ROUTE, started)
    if requested is None or not started <= requested <= replaced:
        raise harness.BenchmarkError("the archive's request was not seen between the start and the swap")
    return harness.intervals(started, [("until the archive's request", requested),
                                       ("until the old bundle left", replaced), ("until the new process", runs)])


def profile_ahead(server, launched, started, replaced, runs):
    """Fetched ahead: the archive or patch was asked for before the offer; from "Yes" only the swap and the
    new process."""
    fetched = server.first_arrival(ARCHIVE_ROUTE, launched) or server.first_arrival(PATCH_ROUTE, launched)
    if fetched is None or fetched > started:
        raise harness.BenchmarkError("the update was not fetched before the offer was answered")
    return harness.intervals(started, [("until the old bundle left", replaced), ("until the new process", runs)])


def run_product(bench, display, installed, server, ahead=False):
    launched = time.monotonic()
    with bench.launch([installed.executable], display) as program:
        window = wait_for_offer(bench, display, program)
        xdotool(bench, display, "windowfocus", "--sync", window)
        old_inode = install_location_inode(installed)
        started = time.monotonic()
        xdotool(bench, display, "key", "Return")
        runs, replaced = wait_for_new_process(installed, old_inode, {program.pid}, program, started)
        # Not timed: the old process hears that the new version is ready, removes its old bundle and ends.
        try:
            status = program.proc.wait(timeout=OLD_PROCESS_END_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            status = None
        if status != 0:
            raise harness.BenchmarkError(f"0.2.1 did not end with status 0 within {OLD_PROCESS_END_TIMEOUT_S} s "
                                         f"after the new version started (status {status}):\n{program.output()}")
    if ahead:
        return runs - started, profile_ahead(server, launched, started, replaced, runs)
    return runs - started, profile(server, started, replaced, runs)


def run_tools(bench, display, installed, server, public_key, signature):
    argv = ["/bin/sh", TOOLS_SCRIPT, installed.bundle, f"{server.base}{ARCHIVE_ROUTE}", server.ca, public_key,
            signature, "--start"]
    old_inode = install_location_inode(installed)
    with bench.launch(argv, display) as program:
        runs, replaced = wait_for_new_process(installed, old_inode, (), program, program.started)
    installed.remove_tools_leftover()  # the old bundle, after the clock
    return runs - program.started, profile(server, program.started, replaced, runs)


def run_side(side, bench, display, installed, server, apps, files, public_key, archive):
    installed.reset(apps[OLD_AHEAD if side == AHEAD else OLD], files, 1)
    if side == TOOLS:
        seconds, profile_ = run_tools(bench, display, installed, server, public_key, archive + ".minisig")
    else:
        seconds, profile_ = run_product(bench, display, installed, server, ahead=side == AHEAD)
    installed.check_replaced(files, 1, NEW)
    return seconds, profile_


def over_a_link(bench, display, installed, server, apps, files, public_key, dist, routes):
    """One round of each case with the server sending at each of LINK_MBITS: what the person waits for
    after "Yes"."""
    archive = os.path.join(dist, f"Korvanta-{NEW}.app.tar.gz")
    for mbits in LINK_MBITS:
        rate = mbits * 1_000_000 // 8
        waits = []
        for name, side, manifest in (("patch", PRODUCT, "latest-delta.json"), ("full archive", PRODUCT, "latest.json"),
                                     ("fetched ahead", AHEAD, "latest.json"), ("tools", TOOLS, "latest.json")):
            paced = dict(routes)
            paced[MANIFEST_ROUTE] = dict(routes[MANIFEST_ROUTE], body_file=os.path.join(dist, manifest))
            paced[ARCHIVE_ROUTE] = dict(routes[ARCHIVE_ROUTE], rate=rate)
            paced[PATCH_ROUTE] = dict(routes[PATCH_ROUTE], rate=rate)
            server.set_routes(paced)
            seconds, _ = run_side(side, bench, display, installed, server, apps, files, public_key, archive)
            waits.append(f"{name} {seconds:.2f} s")
        print(f"after Yes over {mbits} Mbit/s (archive {os.path.getsize(archive) / 1e6:.1f} MB): " + ", ".join(waits),
              flush=True)
    server.set_routes(routes)


def main():
    args, rounds, warmup = harness.options(__doc__, "small payload, one round, no warm-up, no run over a link")
    size = "quick" if args.quick else "full"

    with harness.Bench("update_seen") as bench:
        public_key, secret, pubkey_b64 = payload.keys()
        server = bench.start_server({}, port_file=os.path.join(harness.BUILD_DIR, "update_seen-port"))
        apps = build_apps(server, pubkey_b64)
        files = payload.select_files(**payload.SIZES[size])
        dist = release(bench, server, apps, files, secret, public_key, size)
        archive = os.path.join(dist, f"Korvanta-{NEW}.app.tar.gz")
        routes = {
            "/chart": {"body": PAGE, "headers": {"Content-Type": "text/html; charset=utf-8"}},
            MANIFEST_ROUTE: {"body_file": os.path.join(dist, "latest.json"),
                             "headers": {"Content-Type": "application/json"}},
            ARCHIVE_ROUTE: {"body_file": archive},
            PATCH_ROUTE: {"body_file": os.path.join(dist, f"Korvanta-{OLD}-to-{NEW}.kvdelta")},
        }
        server.set_routes(routes)
        installed = payload.Installed(bench.work)
        display = bench.start_display()
        harness.log(f"update as the user sees it: {payload.describe(files)}, archive "
                    f"{os.path.getsize(archive) / 1e6:.1f} MB; {rounds} round(s) after {warmup} warm-up run(s) "
                    f"of each side, display {display.name}")
        sides = [PRODUCT, AHEAD, TOOLS]
        times = {side: [] for side in sides}
        parts = {side: [] for side in sides}
        for round_, side in harness.schedule(sides, rounds, warmup):
            seconds, profile_ = run_side(side, bench, display, installed, server, apps, files, public_key, archive)
            text = ", ".join(f"{name} {s:.3f}" for name, s in profile_)
            harness.log(f"  {'warm-up' if round_ is None else f'round {round_ + 1}':>8} {side:<22} {seconds:7.3f} s"
                        f"  ({text})")
            if round_ is not None:
                times[side].append(seconds)
                parts[side].append(profile_)
        if not args.quick:
            over_a_link(bench, display, installed, server, apps, files, public_key, dist, routes)
        shutil.rmtree(installed.apps_dir, ignore_errors=True)

    for side in times:
        harness.log(f"  where the time goes, s ({side}, medians of the rounds): {harness.profile_text(parts[side])}")
    for side in times:
        harness.log(f"  median   {side:<22} {harness.median(times[side]):7.3f} s")
    ours, ahead, tools = (harness.median(times[side]) for side in (PRODUCT, AHEAD, TOOLS))
    print(harness.report_line("update as the user sees it (Yes to new process)", f"{ours:.2f} s", ours / tools,
                              TOOLS, GOAL), flush=True)
    print(harness.report_line("update as the user sees it, fetched ahead (Yes to new process)", f"{ahead:.2f} s",
                              ahead / tools, TOOLS, AHEAD_GOAL), flush=True)


if __name__ == "__main__":
    try:
        main()
    except harness.BenchmarkError as e:
        harness.log(f"update_seen benchmark broken: {e}")
        sys.exit(1)
