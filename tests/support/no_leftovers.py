#!/usr/bin/python3
"""Runs a command and fails when it leaves processes behind.

    no_leftovers.py [--cpu-to <file>] <command> [argument...]

This process becomes a child subreaper, so whatever the command starts comes back to it when its parent
goes away (a daemon that forks into the background, a program whose test ended without ending it). Once the
command has ended, every process still below this one is listed on standard error and killed, and the exit
status is 1 (or the command's own, when that failed). The test suite runs each of its steps this way: after
the suite, the process list holds nothing the suite started.
"""

import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import become_subreaper, descendants, end_descendants, reap  # noqa: E402


def main(argv):
    cpu_to = None
    if argv[:1] == ["--cpu-to"] and len(argv) > 1:
        cpu_to, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    become_subreaper()
    command = subprocess.Popen(argv)
    # Reap orphans as they come back while the command runs; its own end is what we wait for.
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == command.pid:
            code = os.waitstatus_to_exitcode(status)
            break
    # A process that is ending by itself (a server told to stop a moment ago) is given a little while.
    deadline = time.monotonic() + 10
    while descendants(os.getpid()) and time.monotonic() < deadline:
        reap()
        time.sleep(0.1)
    left = end_descendants()
    if cpu_to:
        # Every process below this one has been waited for by now, by its parent or by this subreaper.
        used = resource.getrusage(resource.RUSAGE_CHILDREN)
        with open(cpu_to, "w") as f:
            f.write(f"{used.ru_utime + used.ru_stime:.0f}\n")
    if left:
        print(f"{' '.join(argv)}: processes left running after it ended (now killed):", file=sys.stderr)
        for line in left:
            print(f"  {line}", file=sys.stderr)
    if code != 0:
        return code if code > 0 else 128 - code
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
