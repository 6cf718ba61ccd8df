#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the whole test suite, then the benchmarks at their smallest
# so that they keep working (their figures are not judged here; only a broken benchmark fails), then the
# unit and integration tests, the fuzz regression inputs and one end-to-end scenario again with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded tests with ThreadSanitizer
# (scripts/run-sanitized-tests.sh, into build-san/ and build-tsan/).
#
# Each step runs under tests/support/no_leftovers.py: a step that leaves a process running behind it
# (a server, a display, a session bus, a program a test started) fails, and the process is ended.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
step() { /usr/bin/python3 "$root/tests/support/no_leftovers.py" "$@"; }

bash "$root/scripts/install-deps.sh"
step bash "$root/scripts/build.sh"
(cd "${KORVANTA_BUILD_DIR:-$root/build}" && step ctest --output-on-failure -j2 --timeout 900)
step bash "$root/bench/run.sh" --quick
step bash "$root/scripts/run-sanitized-tests.sh"
