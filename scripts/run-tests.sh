#!/usr/bin/env bash
# Sets up a fresh machine and runs every check of the project (scripts/test-steps.sh names each step):
# the plain build, then the end-to-end tests against it, side by side, and the benchmarks at their smallest,
# so that they keep working (their figures are not judged here; only a broken benchmark fails); beside them,
# the unit and integration tests and the fuzz regression inputs built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded tests with ThreadSanitizer; last, one end-to-end scenario
# with the first of those builds.
#
# Each step runs under tests/support/no_leftovers.py: a step that leaves a process running behind it (a
# server, a display, a session bus, a program a test started) fails, and the process is ended. The script
# ends with a table of its steps, when each started, how long it took and the processor time it used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/steps.sh"
steps="$root/scripts/test-steps.sh"

step "install (apt-get when something is missing)" bash "$root/scripts/install-deps.sh"
step "build: plain, Release" bash "$steps" build-plain

# The sanitizers' lane builds with AddressSanitizer and UndefinedBehaviorSanitizer, then with
# ThreadSanitizer, then runs the unit and integration tests, at a lower priority while the end-to-end tests
# and the benchmarks run (nice 4: below them, above a neighbour's background job at nice 5 or more, which
# would otherwise leave it a quarter of its core), and at the ordinary one once they are done. The end-to-end
# tests mostly wait (for the program, its windows, its servers, a restart), so the two share the cores well;
# one step at a time beside them leaves them most of the machine. Once they are done, the threaded tests
# take a lane of their own, beside the benchmarks and the lane's longer list of tests, so that the lanes end
# together; the sanitized scenario follows the benchmarks.
sanitizers() {
  step "build: ASan+UBSan (clang, -O1)" nice -n "$(beside_niceness)" bash "$steps" build-sanitized
  step "build: TSan, threaded tests" nice -n "$(beside_niceness)" bash "$steps" build-tsan
  step "tests: unit and integration, ASan+UBSan" nice -n "$(beside_niceness)" bash "$steps" test-sanitized
}
threaded() {
  step_after "build: TSan, threaded tests" "tests: threaded, TSan" nice -n "$(beside_niceness)" bash "$steps" test-tsan
}
beside sanitizers
step "tests: end to end, plain build" bash "$steps" test-world
beside threaded
step "benchmarks: --quick" bash "$steps" bench-quick
lanes_at_ordinary_priority
step_after "build: ASan+UBSan (clang, -O1)" "tests: update scenario, ASan+UBSan" bash "$steps" test-e2e-sanitized
step_join
