#!/usr/bin/python3
"""Delta updates against the same program's full update of the same release: two releases of the
benchmark bundle that differ as a real release does, updated by Korvanta's updater library
(bench/pipeline/pipeline_driver.cpp) once through the patch from the installed release and once through
the full archive, in turns, both durable, both ending when the new version's executable runs.

    the releases   the pipeline's payload (libraries and small resource files); the executable, a program
                   that notes when it runs followed by EXECUTABLE_BYTES of library code, has 2% of its bytes
                   changed in scattered places (4-byte runs, as a rebuild with a small change moves
                   addresses and offsets about); 1% of the resource files are replaced by new content of the
                   same size (random bytes, which no compressor shrinks); ten files are added, ten removed.
                   The patch is made by tools/korvanta-delta at its default level, as tools/release.sh does.
    patch size     the patch over the full archive (goal ≤ 5%)
    time           "Yes" to the new version running through the patch, over the full update (goal ≤ 0.35x)
    peak memory    the patch update's peak resident size above the resident size before the download, against
                   64 MiB plus the old and new sizes of the largest file patched (the executable)

    run.py [--quick] [--rounds N]
"""

import base64
import json
import os
import random
import runpy
import shutil
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
import harness  # noqa: E402
import payload  # noqa: E402

# The pipeline benchmark's pieces (its releases' files, the new version's start, the profile), shared.
pipeline = types.SimpleNamespace(**runpy.run_path(os.path.join(os.path.dirname(HERE), "pipeline", "run.py")))

SIZE_GOAL = 0.05
TIME_GOAL = 0.35
MEMORY_ALLOWANCE_MIB = 64
EXECUTABLE_BYTES = {"full": 40 * 1000 * 1000, "quick": 2 * 1000 * 1000}
OLD, NEW = pipeline.OLD, pipeline.NEW
PATCH, FULL = "patch", "full archive"
FORMAT = 1  # bump when the releases are made differently


def random_file(path, size, seed):
    generator = random.Random(seed)
    with open(path, "wb") as f:
        f.write(generator.randbytes(size))


def executables(folder, new_version, libraries, size):
    """The old and new executables: the new-version program, then library code; in the new one 2% of
    that code is changed in 4-byte runs spread evenly over it."""
    code = bytearray()
    for source, _, _ in libraries:
        with open(source, "rb") as f:
            code += f.read()
        if len(code) >= size:
            break
    code = code[:size]
    with open(new_version, "rb") as f:
        program = f.read()
    old, new = os.path.join(folder, "korvanta-old"), os.path.join(folder, "korvanta-new")
    with open(old, "wb") as f:
        f.write(program + bytes(code))
    changed = bytearray(code)
    for at in range(100, len(changed) - 4, 200):  # 4 bytes in every 200: 2%
        for i in range(4):
            changed[at + i] ^= 0xA5
    with open(new, "wb") as f:
        f.write(program + bytes(changed))
    return old, new


def releases(folder, files):
    """The file lists of both releases: (old files, new files), as payload.select_files gives them."""
    resources = [f for f in files if f[1].startswith("icons/")]
    replaced = resources[::100]  # 1%
    removed = [f for f in resources if f not in replaced][50:60]
    new = [f for f in files if f not in removed and f not in replaced]
    for i, (_, relative, size) in enumerate(replaced):
        source = os.path.join(folder, "replaced", f"{i}")
        os.makedirs(os.path.dirname(source), exist_ok=True)
        random_file(source, size, i)
        new.append((source, relative, size))
    for i, (_, _, size) in enumerate(removed):
        source = os.path.join(folder, "added", f"{i}")
        os.makedirs(os.path.dirname(source), exist_ok=True)
        random_file(source, size, 1000 + i)
        new.append((source, f"icons/added/added-{i}.png", size))
    return files, sorted(new, key=lambda item: item[1])


def make_releases(folder, apps, old_files, new_files, secret, delta_tool):
    archive = os.path.join(folder, f"Korvanta-{NEW}.app.tar.gz")
    harness.log(f"packing {payload.describe(new_files)} into {archive}")
    payload.pack(archive, apps[NEW], new_files)
    payload.sign(archive, secret, NEW)
    bundles = os.path.join(folder, "bundles")
    payload.materialize(os.path.join(bundles, OLD, payload.BUNDLE), apps[OLD], old_files)
    payload.materialize(os.path.join(bundles, NEW, payload.BUNDLE), apps[NEW], new_files)
    patch = os.path.join(folder, f"Korvanta-{OLD}-to-{NEW}.kvdelta")
    harness.log(f"making the patch {patch} with korvanta-delta")
    subprocess.run([delta_tool, "make", "--from-version", OLD, "--to-version", NEW,
                    os.path.join(bundles, OLD, payload.BUNDLE), os.path.join(bundles, NEW, payload.BUNDLE), patch],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", secret, "-m", patch, "-x", patch + ".minisig",
                    "-t", f"version:{NEW}\tfrom:{OLD}"], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    shutil.rmtree(bundles)


def signature(path):
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def run_side(bench, driver, side, urls, signatures, server, pubkey_b64, installed, apps, old_files, new_files):
    installed.reset(apps[OLD], old_files, 1)
    log = os.path.join(bench.work, "new-version-started")
    argv = [driver, "install", "--url", urls[FULL], "--signature", signatures[FULL], "--version", NEW,
            "--location", installed.bundle, "--executable", installed.executable, "--current-version", OLD,
            "--pubkey", pubkey_b64, "--ca", server.ca]
    if side == PATCH:
        argv += ["--patch-url", urls[PATCH], "--patch-signature", signatures[PATCH]]
    before = len(server.requests())
    finished = bench.run_process(argv, env=dict(installed.env(), BENCH_STARTED_LOG=log))
    result = json.loads(finished.stdout.strip().splitlines()[-1])
    runs = pipeline.new_version_started(log)
    installed.check_replaced(new_files, 1, NEW)
    with open(installed.executable, "rb") as f, open(apps[NEW][f"Contents/MacOS/{payload.EXECUTABLE}"], "rb") as g:
        if f.read() != g.read():
            raise harness.BenchmarkError("the executable is not the new release's after the update")
    asked = [r["path"] for r in server.requests()[before:]]
    wanted = [urls[side].split(server.base, 1)[1]]
    if asked != wanted:
        raise harness.BenchmarkError(f"the {side} update asked for {asked}, not {wanted}")
    result["seconds"] = runs - finished.started
    result["profile"] = pipeline.product_profile(finished.started, result, runs)
    return result


def main():
    args, rounds, warmup = harness.options(__doc__, "small releases, one round")
    size = "quick" if args.quick else "full"

    with harness.Bench("delta") as bench:
        build = harness.build_release({}, ["pipeline_driver", "pipeline_new_version", "korvanta-delta"])
        driver = os.path.join(build, "bench", "pipeline", "pipeline_driver")
        delta_tool = os.path.join(build, "tools", "korvanta-delta", "korvanta-delta")
        public_key, secret, pubkey_b64 = payload.keys()
        cache = os.path.join(payload.CACHE_DIR, f"delta-{size}")
        files = payload.select_files(**payload.SIZES[size])
        os.makedirs(cache, exist_ok=True)
        libraries = [f for f in files if f[1].startswith("lib/")]
        old_exe, new_exe = executables(cache, os.path.join(build, "bench", "pipeline", "pipeline_new_version"),
                                       libraries, EXECUTABLE_BYTES[size])
        apps = pipeline.app_files(os.path.join(cache, "app"), new_exe)
        apps[OLD][f"Contents/MacOS/{payload.EXECUTABLE}"] = old_exe
        old_files, new_files = releases(os.path.join(cache, "files"), files)
        stamp = payload.stamp_of(FORMAT, [(s, r, n, int(os.stat(s).st_mtime)) for s, r, n in old_files],
                                 [(r, n) for _, r, n in new_files], old_exe, new_exe, public_key, delta_tool)
        releases_dir = os.path.join(cache, "releases")
        payload.cached(releases_dir, stamp, lambda: make_releases(releases_dir, apps, old_files, new_files, secret,
                                                                 delta_tool),
                       [f"Korvanta-{NEW}.app.tar.gz", f"Korvanta-{OLD}-to-{NEW}.kvdelta"])
        archive = os.path.join(releases_dir, f"Korvanta-{NEW}.app.tar.gz")
        patch = os.path.join(releases_dir, f"Korvanta-{OLD}-to-{NEW}.kvdelta")

        server = bench.start_server({})
        server.set_routes({"/delta/full.tar.gz": {"body_file": archive}, "/delta/patch.kvdelta": {"body_file": patch}})
        urls = {FULL: f"{server.base}/delta/full.tar.gz", PATCH: f"{server.base}/delta/patch.kvdelta"}
        signatures = {FULL: signature(archive), PATCH: signature(patch)}
        installed = payload.Installed(bench.work)
        sizes = {FULL: os.path.getsize(archive), PATCH: os.path.getsize(patch)}
        harness.log(f"delta: {payload.describe(new_files)}, executable {os.path.getsize(new_exe) / 1e6:.1f} MB; "
                    f"archive {sizes[FULL] / 1e6:.1f} MB, patch {sizes[PATCH] / 1e6:.2f} MB; {rounds} round(s) after "
                    f"{warmup} warm-up run(s) of each side")

        times = {PATCH: [], FULL: []}
        parts = {PATCH: [], FULL: []}
        growth = []
        for round_, side in harness.schedule([PATCH, FULL], rounds, warmup):
            label = "warm-up" if round_ is None else f"round {round_ + 1}"
            result = run_side(bench, driver, side, urls, signatures, server, pubkey_b64, installed, apps,
                              old_files, new_files)
            grown = result["peak_kib"] - result["rss_before_kib"]
            harness.log(f"  {label:>8} {side:<12} {result['seconds']:7.3f} s  peak +{grown / 1024:.1f} MiB; "
                        f"{pipeline.profile_line(result['profile'])}")
            if round_ is not None:
                times[side].append(result["seconds"])
                parts[side].append(result["profile"])
                if side == PATCH:
                    growth.append(grown)
        for side in times:
            harness.log(f"  where the time goes, s ({side}, medians of the rounds): {harness.profile_text(parts[side])}")
        shutil.rmtree(installed.apps_dir, ignore_errors=True)

    ratio = sizes[PATCH] / sizes[FULL]
    print(f"delta patch size: {sizes[PATCH] / 1e6:.2f} MB, {ratio * 100:.1f}% of the full archive's "
          f"{sizes[FULL] / 1e6:.1f} MB ({harness.judgement(round(ratio * 100, 1), SIZE_GOAL * 100, '%')})", flush=True)
    t_patch, t_full = harness.median(times[PATCH]), harness.median(times[FULL])
    print(harness.report_line("delta update time", f"{t_patch:.2f} s", t_patch / t_full, "full update", TIME_GOAL),
          flush=True)
    largest = (os.path.getsize(old_exe) + os.path.getsize(new_exe)) / (1024 * 1024)
    limit = MEMORY_ALLOWANCE_MIB + largest
    peak = harness.median(growth) / 1024
    print(f"delta update peak memory: +{peak:.1f} MiB over the resident size before the download; allowed "
          f"{MEMORY_ALLOWANCE_MIB} MiB + {largest:.1f} MiB, the old and new executable patched "
          f"({harness.judgement(round(peak, 1), round(limit, 1), 'MiB')})", flush=True)


if __name__ == "__main__":
    try:
        main()
    except harness.BenchmarkError as e:
        harness.log(f"delta benchmark broken: {e}")
        sys.exit(1)
