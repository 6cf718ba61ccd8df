#!/usr/bin/python3
"""Runs end-to-end tests of the program in one world (tests/e2e/world.py): its servers, desktop and builds
of the program are made once for the tests of this run. CTest runs one group of tests per run, side by side
(tests/e2e/CMakeLists.txt); by hand, name a module, a class or a test, or nothing for all of them.

    run.py --source <tree> --work <scratch dir> [--world-build <build folder>] [--install-driver <program>]
           [--cmake-option=-D...]... [--prepare] [unittest names, e.g. update_cycle_test.UpdateCycle]

--world-build names the build folder the worlds build the program in (shared by the groups of a run;
work/build when not given). --prepare builds the program there once and runs no test: the fixture the
groups wait for. --install-driver names the test build's install driver, the user's side of the
privileged step's tests. --cmake-option goes to the configure step of the program's builds (the sanitizer
run builds them with -DKORVANTA_SANITIZE=ON). Each test's time is printed as it ends, and the slowest at
the end.
"""

import argparse
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixture  # noqa: E402
import world  # noqa: E402

# The modules whose tests run in the world.
MODULES = ["update_cycle_test", "delta_update_test", "desktop_test", "offline_test", "rollback_test", "proxy_test",
           "window_place_test", "privileged_test", "update_schedule_test"]


class TimedResult(unittest.TextTestResult):
    """Prints how long each test took, so that the next slowdown shows where it comes from."""

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        seconds = time.monotonic() - self._started
        self.times = getattr(self, "times", []) + [(seconds, test.id())]
        self.stream.writeln(f"    ({seconds:.1f} s)")
        self.stream.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--world-build")
    parser.add_argument("--cmake-option", action="append", default=[])
    parser.add_argument("--install-driver", help="the test build's install driver (the privileged step's tests)")
    parser.add_argument("--prepare", action="store_true", help="build the program in the world's build folder only")
    world.ARGS, rest = parser.parse_known_args()
    if world.ARGS.prepare:
        started = time.monotonic()
        fixture.prepare_world_build(world.ARGS.source, world.ARGS.world_build or os.path.join(world.ARGS.work, "build"),
                                    world.ARGS.cmake_option)
        print(f"world build ready in {time.monotonic() - started:.1f} s")
        return 0
    suite = unittest.TestLoader().loadTestsFromNames(rest or MODULES)
    started = time.monotonic()
    try:
        result = unittest.TextTestRunner(verbosity=2, resultclass=TimedResult).run(suite)
    finally:
        world.stop_world()
    times = sorted(getattr(result, "times", []), reverse=True)
    print(f"{len(times)} tests in {time.monotonic() - started:.0f} s; the slowest:", file=sys.stderr)
    for seconds, name in times[:5]:
        print(f"  {seconds:6.1f} s  {name}", file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
