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

The silent check's manifest is answered as --manifest says (default: nothing newer, 204).

    run.py [--quick] [--rounds N] [--no-accessibility] [--manifest ANSWER]
"""

import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RATE_GOAL = 0.97  # at least, of the bare engine's
P99_GOAL = 1.10  # at most
ROUND_S, QUICK_ROUND_S, WARMUP_S = 20.0, 3.0, 3.0
AFTER_CHECK_S = 1.0  # the seconds around the check run to this long after its end
FIRST_FRAME_TIMEOUT_S = 60
REPORT_TIMEOUT_S = 30  # after the round's end, for the report that covers it
CHECK_THREAD = b"korvanta-update"  # the thread of one update check (src/app/update_flow.cpp)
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
# What the server answers the silent check's manifest request. A check that finds an update to fetch in
# the background belongs here once the program fetches ahead.
MANIFEST_ANSWERS = {
    "nothing-newer": {"status": 204, "headers": {"Cache-Control": "no-store"}},
}


def add_arguments(parser):
    parser.add_argument("--no-accessibility", action="store_true",
                        help="no accessibility bus, NO_AT_BRIDGE=1 (default: the bus up, as on a desktop)")
    parser.add_argument("--manifest", choices=sorted(MANIFEST_ANSWERS), default="nothing-newer",
                        help="the answer to the silent check's manifest request (default: nothing-newer)")


class Launch:
    """What one launch gave: its frames (monotonic seconds), the moments of its launch, and of the
    check's thread appearing and going (None where it was not seen)."""

    def __init__(self, started, frames, check, manifest, cpu):
        self.started, self.frames, self.check, self.manifest, self.cpu = started, frames, check, manifest, cpu

    def cpu_per_frame_ms(self):
        """CPU time of the launch's processes and the display per frame, from the first frame to the end
        of the launch: what a frame cost, whatever else the machine was doing meanwhile."""
        return 1000.0 * sum(self.cpu.values()) / max(1, len(self.frames))

    def window(self, seconds):
        """The frames of the measured window: from the first frame for `seconds`."""
        end = self.frames[0] + seconds
        return [t for t in self.frames if t <= end]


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


def thread_names(pid):
    """The names of a process's threads now (empty once it is gone)."""
    names = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return names
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", "rb") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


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


def measure(bench, server, display, argv, seconds, accessibility, watch_check):
    """One launch, measured for `seconds` from the page's first frame. With `watch_check`, the launch
    also lasts until the silent check's thread has come and gone."""
    log = server.follow()
    log.new()  # what earlier launches asked for
    reports, manifest = [], None
    with bench.launch(argv, display, accessibility) as program:
        check_start = check_end = None
        first_frame = end = None
        cpu_before = {}
        deadline = program.started + FIRST_FRAME_TIMEOUT_S
        while True:
            now = time.monotonic()
            if not program.alive():
                raise harness.BenchmarkError(f"{argv[0]} ended (status {program.proc.returncode}) during the "
                                             f"round:\n{program.output()}")
            # Every side's threads are looked at in the same seconds, so the looking costs both the same.
            watching = CHECK_WATCH[0] <= now - program.started <= CHECK_WATCH[1] or (check_start and not check_end)
            if watching:
                running = CHECK_THREAD in thread_names(program.pid)
                if running and check_start is None:
                    check_start = now
                elif not running and check_start is not None and check_end is None:
                    check_end = now
            for request in log.new():
                report = frame_report(request)
                if report is not None:
                    reports.append((request["time"], report))
                elif request["path"] == MANIFEST_PATH and manifest is None:
                    manifest = request["time"]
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
                check_over = check_end is not None or (check_start is None and now - program.started > CHECK_WATCH[1])
                if frames[-1] >= end and (not watch_check or check_over):
                    # CPU time of every process of the launch and of the display, from the first frame.
                    cpu_after = cpu_seconds(harness.process_tree(program.pid) + [display.proc.pid])
                    cpu = {k: v - cpu_before.get(k, 0.0) for k, v in cpu_after.items()}
                    break
                if now > deadline:
                    raise harness.BenchmarkError(f"the frames up to the round's end were not reported within "
                                                 f"{REPORT_TIMEOUT_S} s by {argv[0]}")
            time.sleep(POLL_S if watching else IDLE_POLL_S)
        check = (check_start, check_end) if check_start is not None else None
        return Launch(program.started, frames, check, manifest, cpu)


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


def main():
    args, rounds, warmup = harness.options(__doc__, "one 3-second round per page and side, no warm-up",
                                           add_arguments)
    seconds = QUICK_ROUND_S if args.quick else ROUND_S
    accessibility = not args.no_accessibility

    with harness.Bench("render") as bench:
        library = subprocess.run(
            ["bash", os.path.join(harness.SOURCE_DIR, "scripts", "fetch-chart-library.sh"),
             os.path.join(harness.BUILD_DIR, "chart-library")],
            stdout=subprocess.PIPE, text=True)
        if library.returncode != 0:
            raise harness.BenchmarkError("the chart library could not be fetched (scripts/fetch-chart-library.sh)")

        def routes(page):
            return {
                PAGE_PATH: {"body_file": os.path.join(HERE, PAGES[page]),
                            "headers": {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}},
                "/render/frames.js": {"body_file": os.path.join(HERE, "frames.js"),
                                      "headers": {"Content-Type": "text/javascript; charset=utf-8"}},
                FRAMES_PATH: {"status": 204, "headers": {"Cache-Control": "no-store"}},
                CHART_LIBRARY_PATH: {"body_file": library.stdout.strip(),
                                     "headers": {"Content-Type": "text/javascript; charset=utf-8"}},
                MANIFEST_PATH: MANIFEST_ANSWERS[args.manifest],
            }

        server = bench.start_server(routes("heavy"), port_file=os.path.join(harness.BUILD_DIR, "render-port"))
        page = f"{server.base}{PAGE_PATH}"
        build = harness.build_release({
            "KORVANTA_PAGE_URL": page,
            "KORVANTA_EXTRA_CA_FILE": server.ca,
            "KORVANTA_UPDATE_ENDPOINTS": f"{server.base}{MANIFEST_PATH}",
        }, ["bundle", "bare_engine"])
        bare = [os.path.join(build, "bench", "startup", "bare_engine"), page, server.ca]
        sides = {BARE: bare, KORVANTA: [os.path.join(build, "Korvanta.app", "Contents", "MacOS", "korvanta")],
                 BARE_AGAIN: bare}
        display = bench.start_display()
        harness.log(f"render: {rounds} round(s) of {seconds:.0f} s per page and side after {warmup} warm-up "
                    f"launch(es) of each, display {display.name}, accessibility bus "
                    f"{'up (as on a desktop)' if accessibility else 'off (NO_AT_BRIDGE=1)'}, manifest answer "
                    f"{args.manifest}")
        launches = {p: {s: [] for s in sides} for p in PAGES}
        for name in PAGES:
            server.set_routes(routes(name))
            for round_, side in harness.schedule(list(sides), rounds, warmup):
                watch = side == KORVANTA and not args.quick and round_ is not None
                launch = measure(bench, server, display, sides[side], WARMUP_S if round_ is None else seconds,
                                 accessibility, watch)
                label = "warm-up" if round_ is None else f"round {round_ + 1}"
                frames = launch.window(WARMUP_S if round_ is None else seconds)
                check = ""
                if launch.check:
                    check = (f", check +{launch.check[0] - launch.started:.2f} to "
                             f"+{(launch.check[1] or float('nan')) - launch.started:.2f} s")
                if launch.manifest:
                    check += f", manifest asked +{launch.manifest - launch.started:.2f} s"
                cpu = ", ".join(f"{k} {v:.1f}" for k, v in sorted(launch.cpu.items(), key=lambda kv: -kv[1])
                                if v >= 0.05)
                harness.log(f"  {name:<5} {label:>8} {side:<11} {frame_rate(frames):6.1f} fps, p99 "
                            f"{harness.percentile(gaps(frames), 0.99):6.1f} ms, first frame "
                            f"+{launch.frames[0] - launch.started:.2f} s{check}; CPU {launch.cpu_per_frame_ms():.0f} ms "
                            f"a frame, s: {cpu}")
                if round_ is not None:
                    launches[name][side].append((round_, launch))

    for name in PAGES:
        by_side = launches[name]
        rates = {s: [frame_rate(l.window(seconds)) for _, l in by_side[s]] for s in sides}
        p99 = {s: harness.percentile([g for _, l in by_side[s] for g in gaps(l.window(seconds))], 0.99)
               for s in sides}
        for s in sides:
            per_frame = harness.median([l.cpu_per_frame_ms() for _, l in by_side[s]])
            harness.log(f"  median   {name:<5} {s:<11} {harness.median(rates[s]):6.1f} fps, p99 {p99[s]:6.1f} ms, "
                        f"CPU {per_frame:.0f} ms a frame")
        label = f"{name} page"
        print(harness.report_line(f"render frame rate ({label})", f"{harness.median(rates[KORVANTA]):.1f} fps",
                                  harness.median(rates[KORVANTA]) / harness.median(rates[BARE]), BARE, RATE_GOAL,
                                  at_least=True), flush=True)
        print(harness.report_line(f"render frame time p99 ({label})", f"{p99[KORVANTA]:.1f} ms",
                                  p99[KORVANTA] / p99[BARE], BARE, P99_GOAL), flush=True)
        around = None
        if not args.quick:
            # Korvanta's check in each round, as seconds after its launch, applied to every side's launch.
            windows = {}
            for round_, l in by_side[KORVANTA]:
                if not l.check or l.check[1] is None:
                    raise harness.BenchmarkError(f"Korvanta's silent check was not seen in round {round_ + 1} "
                                                 f"of the {label} (manifest asked: {l.manifest is not None})")
                windows[round_] = (l.check[0] - l.started, l.check[1] + AFTER_CHECK_S - l.started)
            around = {s: harness.percentile([g for r, l in by_side[s]
                                              for g in gaps(l.frames, (l.started + windows[r][0],
                                                                       l.started + windows[r][1]))], 0.99)
                      for s in sides}
            lengths = sorted(w[1] - w[0] for w in windows.values())
            harness.log(f"  around the check ({label}): {harness.median(lengths):.2f} s median window; p99 " +
                        ", ".join(f"{s} {around[s]:.1f} ms" for s in sides))
            print(harness.report_line(f"render frame time p99 around the silent check ({label})",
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
            print(harness.report_line(f"render A/A frame time p99 around the silent check ({label})",
                                      f"{around[BARE_AGAIN]:.1f} ms", around[BARE_AGAIN] / around[BARE], BARE, None),
                  flush=True)


if __name__ == "__main__":
    try:
        main()
    except harness.BenchmarkError as e:
        harness.log(f"render benchmark broken: {e}")
        sys.exit(1)
