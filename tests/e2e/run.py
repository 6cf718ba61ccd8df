#!/usr/bin/python3
"""Runs the end-to-end tests of the program in one world: the program is built and released once for all
of them.

    run.py --source <tree> --work <scratch dir> [--install-driver <program>] [--cmake-option=-D...]...
           [unittest arguments, e.g. a test name]

--install-driver names the test build's install driver, the user's side of the privileged step's tests.
--cmake-option goes to the configure step of the program's two builds (the sanitizer run builds them with
-DKORVANTA_SANITIZE=ON).
"""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import world  # noqa: E402

# The modules whose tests run in the world.
MODULES = ["update_cycle_test", "delta_update_test", "desktop_test", "offline_test", "rollback_test", "proxy_test",
           "window_place_test", "privileged_test", "update_schedule_test"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake-option", action="append", default=[])
    parser.add_argument("--install-driver", help="the test build's install driver (the privileged step's tests)")
    world.ARGS, rest = parser.parse_known_args()
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(rest or MODULES)
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        world.stop_world()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
