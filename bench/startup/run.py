#!/usr/bin/python3
"""Start-up against the bare engine: Korvanta and bench/startup/bare_engine.c (a window with one web view,
one user script and one message handler) load the same page over HTTPS on loopback, alternately, each in
a fresh session on the same display.

    time    from just before the program is started to the arrival at the server of the request that
            the page's first script sends (both clocks: the system-wide monotonic clock)
    memory  PSS summed over the program and all its descendants (web and network processes), 1.5 s
            after that request

    run.py [--quick] [--rounds N]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL = 1.05
SETTLE_S = 1.5  # memory is sampled this long after the page's request
ARRIVAL_TIMEOUT_S = 60
BARE, KORVANTA = "bare engine", "korvanta"


def wait_for_arrival(server, program):
    deadline = time.monotonic() + ARRIVAL_TIMEOUT_S
    while time.monotonic() < deadline:
        arrival = server.first_arrival("/ready", program.started)
        if arrival is not None:
            return arrival
        if not program.alive():
            raise harness.BenchmarkError(f"{program.argv[0]} ended (status {program.proc.returncode}) before the "
                                         f"page's request arrived:\n{program.output()}")
        time.sleep(0.005)
    raise harness.BenchmarkError(f"the page's request did not arrive within {ARRIVAL_TIMEOUT_S} s from "
                                 f"{program.argv[0]}:\n{program.output()}")


def measure(bench, server, display, argv):
    """One launch: (milliseconds to the page's request, PSS KiB of the tree, number of processes)."""
    with bench.launch(argv, display) as program:
        arrival = wait_for_arrival(server, program)
        time.sleep(max(0.0, arrival + SETTLE_S - time.monotonic()))
        if not program.alive():
            raise harness.BenchmarkError(f"{argv[0]} ended (status {program.proc.returncode}) before its memory "
                                         f"was read:\n{program.output()}")
        pss, count = harness.tree_pss_kib(program.pid)
        return (arrival - program.started) * 1000.0, pss, count


def main():
    _, rounds, warmup = harness.options(__doc__, "one round, no warm-up (keeps the benchmark working)")

    with harness.Bench("startup") as bench:
        server = bench.start_server({
            "/startup": {"body_file": os.path.join(HERE, "page.html"),
                         "headers": {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}},
            "/ready": {"status": 204, "headers": {"Cache-Control": "no-store"}},
            "/updates/latest.json": {"status": 204},
        }, port_file=os.path.join(harness.BUILD_DIR, "startup-port"))
        page = f"{server.base}/startup"
        build = harness.build_release({
            "KORVANTA_PAGE_URL": page,
            "KORVANTA_EXTRA_CA_FILE": server.ca,
            "KORVANTA_UPDATE_ENDPOINTS": f"{server.base}/updates/latest.json",
        }, ["bundle", "bare_engine"])
        sides = {
            BARE: [os.path.join(build, "bench", "startup", "bare_engine"), page, server.ca],
            KORVANTA: [os.path.join(build, "Korvanta.app", "Contents", "MacOS", "korvanta")],
        }
        display = bench.start_display()
        harness.log(f"start-up: {rounds} round(s) after {warmup} warm-up launch(es) of each side, display "
                    f"{display.name}")
        times = {side: [] for side in sides}
        memory = {side: [] for side in sides}
        for round_, side in harness.schedule([BARE, KORVANTA], rounds, warmup):
            ms, pss, count = measure(bench, server, display, sides[side])
            label = "warm-up" if round_ is None else f"round {round_ + 1}"
            harness.log(f"  {label:>8} {side:<11} {ms:7.0f} ms {pss / 1024:8.1f} MiB  ({count} processes)")
            if round_ is not None:
                times[side].append(ms)
                memory[side].append(pss)

    for side in sides:
        harness.log(f"  median   {side:<11} {harness.median(times[side]):7.0f} ms "
                    f"{harness.median(memory[side]) / 1024:8.1f} MiB")
    t_bare, t_ours = harness.median(times[BARE]), harness.median(times[KORVANTA])
    m_bare, m_ours = harness.median(memory[BARE]), harness.median(memory[KORVANTA])
    print(harness.report_line("startup time", f"{t_ours:.0f} ms", t_ours / t_bare, BARE, GOAL), flush=True)
    print(harness.report_line("startup memory (PSS)", f"{m_ours / 1024:.1f} MiB", m_ours / m_bare, BARE, GOAL),
          flush=True)


if __name__ == "__main__":
    try:
        main()
    except harness.BenchmarkError as e:
        harness.log(f"startup benchmark broken: {e}")
        sys.exit(1)
