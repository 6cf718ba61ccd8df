#!/usr/bin/python3
"""Frame rate against the bare engine: Korvanta and the start-up benchmark's bare engine
(bench/startup/bare_engine.c) show the same page over HTTPS on loopback, 1280 x 800, each launch in a
fresh session on the same display, and the page times every requestAnimationFrame draw of its own
(bench/render/frames.js) and reports the moments to the server about once a second.

    heavy page   bench/render/heavy.html: a canvas chart of our own, 4,000 points, a new one every 50 ms,
                 the whole canvas drawn again on every frame
    light page   bench/render/light.html: the demo's chart library (scripts/fetch-chart-library.sh),
                 2,000 candles, a tick every 50 ms

Each round is one launch per side and page, measured for ROUND_S from the page's first frame. The sides
alternate (bare engine, Korvanta, the bare engine again for the A/A line; every other round in reverse),
after one discarded warm-up launch of each.

    frame rate      frames per second of a round; the median over the rounds
    frame time p99  the 99th percentile of the time from one frame to the next, pooled over the rounds
    around the      the same over the frames from the start of Korvanta's silent check (its update
    silent check    thread appearing) to one second after its end (the thread gone); for the bare engine,
                    the same seconds after its launch as Korvanta's in that round

The silent check's manifest is answered in two ways, one after the other (--manifest picks one):

    nothing-newer   204: the check finds nothing
    update-offered  a newer version, a signed archive of about 65 MB (160 MB unpacked, the update
                    benchmarks' full payload) that the program fetches, verifies, unpacks and stages in the
                    background while the frames are measured; the window around the check runs from the
                    check's start to one second after the fetch's thread ("korvanta-ahead") has gone.
                    The offer that follows is answered "No" (Escape, through xdotool) as soon as it shows,
                    as a person who declines would, so that the view is alone on the display again for the
                    rest of the round. Its figures say "with an update fetched ahead".

--quick runs nothing-newer only (its 3-second round ends before the check).

    run.py [--quick] [--rounds N] [--no-accessibility] [--manifest ANSWER]
"""

import base64
import glob
import math
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
import harness  # noqa: E402
import payload  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RATE_GOAL = 0.97  # at least, of the bare engine's
P99_GOAL = 1.10  # at most
ROUND_S, QUICK_ROUND_S, WARMUP_S = 20.0, 3.0, 3.0
AFTER_CHECK_S = 1.0  # the seconds around the check run to this long after its end
FIRST_FRAME_TIMEOUT_S = 60
REPORT_TIMEOUT_S = 30  # after the round's end, for the report that covers it
CHECK_THREAD = b"korvanta-update"  # the thread of one update check, and of an offer (src/app/update_flow.cpp)
AHEAD_THREAD = b"korvanta-ahead"  # the thread that fetches an update ahead of its offer
CHECK_TIMEOUT_S = 180  # from the launch, for the check, the fetch and the offer's answer
CHECK_WATCH = (4.0, 9.0)  # seconds after the launch in which every side's threads are watched
POLL_S = 0.02  # while the threads are watched
IDLE_POLL_S = 0.1
BARE, KORVANTA, BARE_AGAIN = "bare engine", "korvanta", "bare again"
PAGES = {"heavy": "heavy.html", "light": "light.html"}
PAGE_PATH = "/render/page"
FRAMES_PATH = "/render/frames"
MANIFEST_PATH = "/updates/latest.json"
# The library's path on the server, where the pages load it (as tests/e2e/fixture.py serves it).
CHART_LIBRARY_PATH = "/lib/lightweight-charts.standalone.production.js"
# What the server answers the silent check's manifest request (see the top of the file).
NOTHING_NEWER, UPDATE_OFFERED = "nothing-newer", "update-offered"
MANIFEST_ANSWERS = (NOTHING_NEWER, UPDATE_OFFERED)
# The program under test is built as CURRENT; the update offered is NEW, with the update benchmarks'
# full payload in Contents/Resources.
CURRENT, NEW = "0.2.1", "0.2.2"
UPDATE_ARCHIVE = f"Korvanta-{NEW}.app.tar.gz"
ARCHIVE_PATH = f"/updates/{UPDATE_ARCHIVE}"
# The new bundle's executable: any program of this machine passes the bundle's check, and it is never run.
UPDATE_EXECUTABLE = "/usr/bin/true"
OFFER_TITLE = "Orbelune更新"
OFFER_SEARCH_S = 0.1  # between two looks for the offer's window
OFFER_RESEND_S = 2.0  # "No" again when the offer is still there after this long


def add_arguments(parser):
    parser.add_argument("--no-accessibility", action="store_true",
                        help="no accessibility bus, NO_AT_BRIDGE=1 (default: the bus up, as on a desktop)")
    parser.add_argument("--manifest", choices=MANIFEST_ANSWERS,
                        help="only this answer to the silent check's manifest request (default: both in turn, "
                             "nothing-newer only with --quick)")


class Launch:
    """What one launch gave: its frames (monotonic seconds), the moments of its launch, of the check's
    thread appearing and going, of the fetch's thread appearing and going, of the offer (its thread
    appearing, its window found, its thread gone) and of the manifest's and the archive's requests
    reaching the server (None where not seen)."""

    def __init__(self, started, frames, check, ahead, offer, manifest, archive, cpu, threads_cpu):
        self.started, self.frames, self.check, self.ahead = started, frames, check, ahead
        self.offer, self.manifest, self.archive, self.cpu = offer, manifest, archive, cpu
        self.threads_cpu = threads_cpu  # {what: CPU seconds} of the launched process's threads, since the launch

    def cpu_per_frame_ms(self):
        """CPU time of the launch's processes and the display per frame, from the first frame to the end
        of the launch: what a frame cost, whatever else the machine was doing meanwhile."""
        return 1000.0 * sum(self.cpu.values()) / max(1, len(self.frames))

    def window(self, seconds):
        """The frames of the measured window: from the first frame for `seconds`."""
        end = self.frames[0] + seconds
        return [t for t in self.frames if t <= end]

    def around(self, fetch_ahead):
        """The seconds around the check, from the launch: from the check's start to one second after its
        end, or with `fetch_ahead` after the fetch's end."""
        end = self.ahead[1] if fetch_ahead else self.check[1]
        return self.check[0] - self.started, end + AFTER_CHECK_S - self.started


def frame_report(request):
    """The query of a frame report, or None for any other request."""
    if not request["path"].startswith(FRAMES_PATH + "?"):
        return None
    return urllib.parse.parse_qs(request["path"].split("?", 1)[1])


def frames_of(reports):
    """The moments of every frame reported, on the monotonic clock. The page's clock is put on it with
    the smallest difference between a report's arrival and the page's clock at sending (the report that
    took the least time on the way). A page that loaded more than once is a broken run."""
    ids = {q["id"][0] for _, q in reports}
    if len(ids) != 1:
        raise harness.BenchmarkError(f"the page loaded {len(ids)} times in one launch")
    offset = min(arrival - float(q["now"][0]) / 1000.0 for arrival, q in reports)
    frames = []
    for _, q in sorted(reports, key=lambda r: int(r[1]["n"][0])):
        if q.get("t", [""])[0]:
            frames.extend(offset + float(t) / 1000.0 for t in q["t"][0].split(","))
    return frames


def threads_of(pid):
    """{thread id: name} of a process's threads now (empty once it is gone)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", "rb") as f:
                out[tid] = f.read().strip()
        except OSError:
            pass
    return out


def thread_cpu_seconds(pid, tid):
    """User + system CPU seconds of one thread so far (None once it is gone)."""
    try:
        fields = harness._stat_fields(f"{pid}/task/{tid}")
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """{process name: user + system CPU seconds} summed by name over `pids`."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for pid in pids:
        try:
            fields = harness._stat_fields(pid)
        except OSError:
            continue
        name = harness.process_name(pid)
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    return out


def xdotool(bench, display, *args):
    _, out = bench.run(["xdotool", *args], env={"PATH": "/usr/bin:/bin", "DISPLAY": display.name}, timeout=30)
    return out


def answer_offer_no(bench, display):
    """Answers the offer "No" (Escape) if its window is there; True when it was."""
    try:
        windows = xdotool(bench, display, "search", "--name", f"^{OFFER_TITLE}$").split()
    except harness.BenchmarkError:  # xdotool search fails when nothing matches
        return False
    if not windows:
        return False
    xdotool(bench, display, "windowfocus", "--sync", windows[-1])
    xdotool(bench, display, "key", "Escape")
    return True


class Threads:
    """The check's, the fetch's and the offer's threads of one launch as seen from /proc: the moments
    each appeared and went. The offer's flow runs on a thread of the check's name, after the fetch."""

    def __init__(self):
        self.check_start = self.check_end = self.ahead_start = self.ahead_end = None
        self.offer_start = self.offer_shown = self.offer_end = None
        self.ahead_cpu = {}  # {thread id: CPU seconds} of the fetch's threads

    def look(self, pid, now):
        threads = threads_of(pid)
        names = set(threads.values())
        checking, fetching = CHECK_THREAD in names, AHEAD_THREAD in names
        # The CPU time of the fetch's threads (the unpacker's carry its name), as last seen before they end.
        for tid, name in threads.items():
            if name == AHEAD_THREAD:
                seconds = thread_cpu_seconds(pid, tid)
                if seconds is not None:
                    self.ahead_cpu[tid] = seconds
        if self.check_start is None:
            if checking:
                self.check_start = now
        elif self.check_end is None:
            if not checking:
                self.check_end = now
        elif self.ahead_end is not None and self.offer_start is None:
            if checking:
                self.offer_start = now
        elif self.offer_start is not None and self.offer_end is None and not checking:
            self.offer_end = now
        if fetching and self.ahead_start is None:
            self.ahead_start = now
        elif not fetching and self.ahead_start is not None and self.ahead_end is None:
            self.ahead_end = now

    def check(self):
        return (self.check_start, self.check_end) if self.check_start is not None else None

    def ahead(self):
        return (self.ahead_start, self.ahead_end) if self.ahead_start is not None else None

    def offer(self):
        return (self.offer_start, self.offer_shown, self.offer_end) if self.offer_start is not None else None


def launched_threads_cpu(pid, threads):
    """Where the launched process's CPU time went since its launch: its main thread, the fetch's threads
    (as last seen), the other threads still running, and the threads that ended otherwise (the check's,
    the offer's)."""
    try:
        fields = harness._stat_fields(pid)
    except OSError:
        return {}
    total = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    main_thread = thread_cpu_seconds(pid, pid) or 0.0
    running = sum(thread_cpu_seconds(pid, tid) or 0.0 for tid, name in threads_of(pid).items()
                  if int(tid) != pid and name != AHEAD_THREAD)
    fetch = sum(threads.ahead_cpu.values())
    return {"main": main_thread, "fetch": fetch, "other running": running,
            "ended": max(0.0, total - main_thread - running - fetch)}


def measure(bench, server, display, argv, seconds, accessibility, watch_check, fetch_ahead=False):
    """One launch, measured for `seconds` from the page's first frame. With `watch_check`, the launch
    also lasts until the silent check's thread has come and gone, and with `fetch_ahead` until the
    fetch's thread has too and the offer that follows has been answered "No". With `fetch_ahead`, every
    side's threads are looked at from CHECK_WATCH's start to the launch's end (the fetch's end is not
    known beforehand), so that the looking costs every side the same."""
    log = server.follow()
    log.new()  # what earlier launches asked for
    reports, manifest, archive = [], None, None
    watch_end = math.inf if fetch_ahead else CHECK_WATCH[1]
    with bench.launch(argv, display, accessibility) as program:
        threads = Threads()
        next_search = 0.0
        first_frame = end = None
        cpu_before = {}
        deadline = program.started + FIRST_FRAME_TIMEOUT_S
        while True:
            now = time.monotonic()
            if not program.alive():
                raise harness.BenchmarkError(f"{argv[0]} ended (status {program.proc.returncode}) during the "
                                             f"round:\n{program.output()}")
            # Every side's threads are looked at in the same seconds, so the looking costs both the same.
            watching = (CHECK_WATCH[0] <= now - program.started <= watch_end or
                        (threads.check_start and not threads.check_end))
            if watching:
                threads.look(program.pid, now)
            if fetch_ahead and threads.offer_start is not None and threads.offer_end is None and now >= next_search:
                if answer_offer_no(bench, display):
                    threads.offer_shown = threads.offer_shown or now
                    next_search = time.monotonic() + OFFER_RESEND_S
                else:
                    next_search = time.monotonic() + OFFER_SEARCH_S
            for request in log.new():
                report = frame_report(request)
                if report is not None:
                    reports.append((request["time"], report))
                elif request["path"] == MANIFEST_PATH and manifest is None:
                    manifest = request["time"]
                elif request["path"] == ARCHIVE_PATH and archive is None:
                    archive = request["time"]
            if first_frame is None:
                if reports:
                    frames = frames_of(reports)
                    if frames:
                        first_frame = frames[0]
                        end = first_frame + seconds
                        deadline = end + REPORT_TIMEOUT_S
                        cpu_before = cpu_seconds(harness.process_tree(program.pid) + [display.proc.pid])
                elif now > deadline:
                    raise harness.BenchmarkError(f"no frame reported within {FIRST_FRAME_TIMEOUT_S} s by "
                                                 f"{argv[0]}:\n{program.output()}")
            else:
                frames = frames_of(reports)
                if fetch_ahead:
                    check_over = threads.offer_end is not None
                else:
                    check_over = threads.check_end is not None or (threads.check_start is None and
                                                                   now - program.started > CHECK_WATCH[1])
                round_over = frames[-1] >= end
                if round_over and (not watch_check or check_over):
                    # CPU time of every process of the launch and of the display, from the first frame.
                    cpu_after = cpu_seconds(harness.process_tree(program.pid) + [display.proc.pid])
                    cpu = {k: v - cpu_before.get(k, 0.0) for k, v in cpu_after.items()}
                    threads_cpu = launched_threads_cpu(program.pid, threads)
                    break
                if not round_over and now > deadline:
                    raise harness.BenchmarkError(f"the frames up to the round's end were not reported within "
                                                 f"{REPORT_TIMEOUT_S} s by {argv[0]}")
                if round_over and now > max(deadline, program.started + CHECK_TIMEOUT_S):
                    raise harness.BenchmarkError(
                        f"the check{', the fetch ahead and the offer' if fetch_ahead else ''} did not end within "
                        f"{CHECK_TIMEOUT_S} s of the launch (check {threads.check()}, fetch {threads.ahead()}, "
                        f"offer {threads.offer()}, manifest asked {manifest is not None}, archive asked "
                        f"{archive is not None}):\n{program.output()}")
            time.sleep(POLL_S if watching else IDLE_POLL_S)
        return Launch(program.started, frames, threads.check(), threads.ahead(), threads.offer(), manifest, archive,
                      cpu, threads_cpu)


def frame_rate(frames):
    if len(frames) < 2 or frames[-1] <= frames[0]:
        return 0.0
    return (len(frames) - 1) / (frames[-1] - frames[0])


def gaps(frames, within=None):
    """Frame-to-frame times in ms; with `within` (start, end), only those that overlap it."""
    out = []
    for a, b in zip(frames, frames[1:]):
        if within is None or (b > within[0] and a < within[1]):
            out.append((b - a) * 1000.0)
    return out


def update_release(bench, server):
    """NEW, signed with the key the program under test trusts: its archive (made once and kept in the
    payload cache, like the update benchmarks' own) and a manifest announcing it at ARCHIVE_PATH on this
    server. Returns (the routes that serve both, the archive)."""
    public_key, secret, _ = payload.keys()
    files = payload.select_files(**payload.SIZES["full"])
    folder = os.path.join(payload.CACHE_DIR, "render-update")
    archive = os.path.join(folder, UPDATE_ARCHIVE)
    stamp = payload.stamp_of([(s, r, n, int(os.stat(s).st_mtime)) for s, r, n in files], UPDATE_EXECUTABLE,
                             public_key, NEW)

    def make():
        plist = os.path.join(folder, "Info.plist")
        with open(plist, "wb") as f:
            f.write(payload.info_plist(NEW))
        harness.log(f"packing {NEW} with {payload.describe(files)} in Contents/Resources into {archive}")
        payload.pack(archive, {"Contents/Info.plist": plist, f"Contents/MacOS/{payload.EXECUTABLE}": UPDATE_EXECUTABLE},
                     files)
        payload.sign(archive, secret, NEW)

    payload.cached(folder, stamp, make, [UPDATE_ARCHIVE, UPDATE_ARCHIVE + ".minisig", "Info.plist"])
    with open(archive + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    manifest = os.path.join(bench.work, "latest.json")
    payload.manifest(manifest, NEW, f"{server.base}{ARCHIVE_PATH}", signature)
    return {MANIFEST_PATH: {"body_file": manifest, "headers": {"Content-Type": "application/json",
                                                                "Cache-Control": "no-store"}},
            ARCHIVE_PATH: {"body_file": archive}}, archive


def clear_beside(bundle):
    """Removes everything beside the installed bundle: what a fetch ahead staged or began (a working
    folder the next launch would take up instead of fetching)."""
    folder = os.path.dirname(bundle)
    for path in glob.glob(os.path.join(folder, ".*")) + glob.glob(os.path.join(folder, "*")):
        if path != bundle:
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)


def main():
    args, rounds, warmup = harness.options(__doc__, "one 3-second round per page and side, no warm-up, "
                                                    "nothing-newer only", add_arguments)
    seconds = QUICK_ROUND_S if args.quick else ROUND_S
    accessibility = not args.no_accessibility
    if args.manifest:
        answers = [args.manifest]
    else:
        answers = [NOTHING_NEWER] if args.quick else list(MANIFEST_ANSWERS)
    if args.quick and UPDATE_OFFERED in answers:
        raise harness.BenchmarkError("--quick ends its rounds before the check: it measures no fetch ahead")

    with harness.Bench("render") as bench:
        library = subprocess.run(
            ["bash", os.path.join(harness.SOURCE_DIR, "scripts", "fetch-chart-library.sh"),
             os.path.join(harness.BUILD_DIR, "chart-library")],
            stdout=subprocess.PIPE, text=True)
        if library.returncode != 0:
            raise harness.BenchmarkError("the chart library could not be fetched (scripts/fetch-chart-library.sh)")

        def routes(page, answer):
            out = {
                PAGE_PATH: {"body_file": os.path.join(HERE, PAGES[page]),
                            "headers": {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}},
                "/render/frames.js": {"body_file": os.path.join(HERE, "frames.js"),
                                      "headers": {"Content-Type": "text/javascript; charset=utf-8"}},
                FRAMES_PATH: {"status": 204, "headers": {"Cache-Control": "no-store"}},
                CHART_LIBRARY_PATH: {"body_file": library.stdout.strip(),
                                     "headers": {"Content-Type": "text/javascript; charset=utf-8"}},
                MANIFEST_PATH: {"status": 204, "headers": {"Cache-Control": "no-store"}},
            }
            if answer == UPDATE_OFFERED:
                out.update(update_routes)
            return out

        server = bench.start_server(routes("heavy", NOTHING_NEWER),
                                    port_file=os.path.join(harness.BUILD_DIR, "render-port"))
        update_routes, archive = update_release(bench, server) if UPDATE_OFFERED in answers else ({}, None)
        page = f"{server.base}{PAGE_PATH}"
        # The same build for every answer: it trusts the update's key and fetches ahead (as released).
        build = harness.build_release({
            "KORVANTA_VERSION": CURRENT,
            "KORVANTA_FETCH_AHEAD": "ON",
            "KORVANTA_PAGE_URL": page,
            "KORVANTA_EXTRA_CA_FILE": server.ca,
            "KORVANTA_UPDATE_ENDPOINTS": f"{server.base}{MANIFEST_PATH}",
            "KORVANTA_UPDATE_PUBKEY": payload.keys()[2],
        }, ["bundle", "bare_engine"])
        # Korvanta runs from a copy of the bundle in the benchmark's own folder, where what a fetch ahead
        # leaves beside it is removed before every launch.
        installed = os.path.join(bench.work, "Applications", payload.BUNDLE)
        shutil.copytree(os.path.join(build, payload.BUNDLE), installed, symlinks=True)
        bare = [os.path.join(build, "bench", "startup", "bare_engine"), page, server.ca]
        sides = {BARE: bare, KORVANTA: [os.path.join(installed, "Contents", "MacOS", payload.EXECUTABLE)],
                 BARE_AGAIN: bare}
        display = bench.start_display()
        results = {}
        for answer in answers:
            what = "nothing newer (204)"
            if answer == UPDATE_OFFERED:
                what = f"{NEW} offered, its archive {os.path.getsize(archive) / 1e6:.1f} MB, fetched ahead"
            harness.log(f"render: {rounds} round(s) of {seconds:.0f} s per page and side after {warmup} warm-up "
                        f"launch(es) of each, display {display.name}, accessibility bus "
                        f"{'up (as on a desktop)' if accessibility else 'off (NO_AT_BRIDGE=1)'}, manifest answer "
                        f"{answer}: {what}")
            results[answer] = measure_answer(bench, server, display, sides, installed, routes, answer, rounds,
                                             warmup, seconds, accessibility, args.quick)

    for answer in answers:
        report(results[answer], answer, seconds, sides, args.quick)


def measure_answer(bench, server, display, sides, installed, routes, answer, rounds, warmup, seconds,
                   accessibility, quick):
    """Every round of both pages with this manifest answer: {page: {side: [(round, Launch)]}}."""
    fetch_ahead = answer == UPDATE_OFFERED
    launches = {p: {s: [] for s in sides} for p in PAGES}
    for name in PAGES:
        server.set_routes(routes(name, answer))
        for round_, side in harness.schedule(list(sides), rounds, warmup):
            watch = side == KORVANTA and not quick and round_ is not None
            if side == KORVANTA:
                clear_beside(installed)
            launch = measure(bench, server, display, sides[side], WARMUP_S if round_ is None else seconds,
                             accessibility, watch, fetch_ahead)
            if side == KORVANTA:
                clear_beside(installed)
            label = "warm-up" if round_ is None else f"round {round_ + 1}"
            frames = launch.window(WARMUP_S if round_ is None else seconds)
            check = ""
            if launch.check:
                check = (f", check +{launch.check[0] - launch.started:.2f} to "
                         f"+{(launch.check[1] or float('nan')) - launch.started:.2f} s")
            if launch.manifest:
                check += f", manifest asked +{launch.manifest - launch.started:.2f} s"
            if launch.ahead:
                check += (f", fetch +{launch.ahead[0] - launch.started:.2f} to "
                          f"+{(launch.ahead[1] or float('nan')) - launch.started:.2f} s")
            if launch.archive:
                check += f", archive asked +{launch.archive - launch.started:.2f} s"
            if launch.offer:
                shown, gone = (float("nan") if t is None else t - launch.started for t in launch.offer[1:])
                check += f", offer +{launch.offer[0] - launch.started:.2f} s, No +{shown:.2f} s, gone +{gone:.2f} s"
            if fetch_ahead and watch and (not launch.ahead or launch.archive is None):
                raise harness.BenchmarkError(f"Korvanta did not fetch the update ahead in {label} of the {name} "
                                             f"page (fetch thread seen: {launch.ahead is not None}, archive "
                                             f"asked: {launch.archive is not None})")
            cpu = ", ".join(f"{k} {v:.1f}" for k, v in sorted(launch.cpu.items(), key=lambda kv: -kv[1])
                            if v >= 0.05)
            threads = ", ".join(f"{k} {v:.2f}" for k, v in launch.threads_cpu.items())
            harness.log(f"  {name:<5} {label:>8} {side:<11} {frame_rate(frames):6.1f} fps, p99 "
                        f"{harness.percentile(gaps(frames), 0.99):6.1f} ms, first frame "
                        f"+{launch.frames[0] - launch.started:.2f} s{check}; CPU {launch.cpu_per_frame_ms():.0f} ms "
                        f"a frame, s: {cpu}; its own process's threads since the launch, s: {threads}")
            if round_ is not None:
                launches[name][side].append((round_, launch))
    return launches


def report(launches, answer, seconds, sides, quick):
    """The figures of one manifest answer, one line each."""
    fetch_ahead = answer == UPDATE_OFFERED
    with_fetch = ", with an update fetched ahead" if fetch_ahead else ""
    around_what = "the silent check and the fetch" if fetch_ahead else "the silent check"
    for name in PAGES:
        by_side = launches[name]
        rates = {s: [frame_rate(l.window(seconds)) for _, l in by_side[s]] for s in sides}
        p99 = {s: harness.percentile([g for _, l in by_side[s] for g in gaps(l.window(seconds))], 0.99)
               for s in sides}
        for s in sides:
            per_frame = harness.median([l.cpu_per_frame_ms() for _, l in by_side[s]])
            harness.log(f"  median   {name:<5} {s:<11} {harness.median(rates[s]):6.1f} fps, p99 {p99[s]:6.1f} ms, "
                        f"CPU {per_frame:.0f} ms a frame{with_fetch}")
        label = f"{name} page{with_fetch}"
        print(harness.report_line(f"render frame rate ({label})", f"{harness.median(rates[KORVANTA]):.1f} fps",
                                  harness.median(rates[KORVANTA]) / harness.median(rates[BARE]), BARE, RATE_GOAL,
                                  at_least=True), flush=True)
        print(harness.report_line(f"render frame time p99 ({label})", f"{p99[KORVANTA]:.1f} ms",
                                  p99[KORVANTA] / p99[BARE], BARE, P99_GOAL), flush=True)
        around = None
        if not quick:
            # Korvanta's check (and fetch) in each round, as seconds after its launch, applied to every side's
            # launch.
            windows = {}
            for round_, l in by_side[KORVANTA]:
                if not l.check or l.check[1] is None or (fetch_ahead and (not l.ahead or l.ahead[1] is None)):
                    raise harness.BenchmarkError(f"Korvanta's silent check{' or fetch' if fetch_ahead else ''} "
                                                 f"was not seen in round {round_ + 1} of the {label} (manifest "
                                                 f"asked: {l.manifest is not None})")
                windows[round_] = l.around(fetch_ahead)
            for s in (BARE, BARE_AGAIN):
                for round_, l in by_side[s]:
                    if l.frames[-1] < l.started + windows[round_][1]:
                        harness.log(f"  note: the {s}'s frames of round {round_ + 1} end "
                                    f"{l.started + windows[round_][1] - l.frames[-1]:.2f} s before the window "
                                    f"around {around_what} ({label})")
            around = {s: harness.percentile([g for r, l in by_side[s]
                                              for g in gaps(l.frames, (l.started + windows[r][0],
                                                                       l.started + windows[r][1]))], 0.99)
                      for s in sides}
            lengths = sorted(w[1] - w[0] for w in windows.values())
            harness.log(f"  around {around_what} ({label}): {harness.median(lengths):.2f} s median window "
                        f"({lengths[0]:.2f} to {lengths[-1]:.2f} s); p99 " +
                        ", ".join(f"{s} {around[s]:.1f} ms" for s in sides))
            print(harness.report_line(f"render frame time p99 around {around_what} ({label})",
                                      f"{around[KORVANTA]:.1f} ms", around[KORVANTA] / around[BARE], BARE, P99_GOAL),
                  flush=True)
        else:
            harness.log(f"  around the check ({label}): not measured (a 3-second round ends before the check)")
        print(harness.report_line(f"render A/A frame rate ({label})", f"{harness.median(rates[BARE_AGAIN]):.1f} fps",
                                  harness.median(rates[BARE_AGAIN]) / harness.median(rates[BARE]), BARE, None),
              flush=True)
        print(harness.report_line(f"render A/A frame time p99 ({label})", f"{p99[BARE_AGAIN]:.1f} ms",
                                  p99[BARE_AGAIN] / p99[BARE], BARE, None), flush=True)
        if around:
            print(harness.report_line(f"render A/A frame time p99 around {around_what} ({label})",
                                      f"{around[BARE_AGAIN]:.1f} ms", around[BARE_AGAIN] / around[BARE], BARE, None),
                  flush=True)


if __name__ == "__main__":
    try:
        main()
    except harness.BenchmarkError as e:
        harness.log(f"render benchmark broken: {e}")
        sys.exit(1)
