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
# ends with a table of its steps, when each started and how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/steps.sh"
steps="$root/scripts/test-steps.sh"

step "install (apt-get when something is missing)" bash "$root/scripts/install-deps.sh"
step "build: plain, Release" bash "$steps" build-plain

# Three lanes. Beside the end-to-end tests and the benchmarks, one lane builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the unit and integration tests, another builds with ThreadSanitizer and
# runs the threaded tests. Both yield to the foreground while it runs (nice 4: below it, above a neighbour's
# background job at nice 5 or more, which would otherwise leave them a quarter of its core) and take the
# ordinary priority once it is done. Their tests wait for the end-to-end tests: those run the real program
# in a dozen worlds at once, whose processor time grows with how long they take, so they get the cores
# first and the builds fill what they leave; the two lists of tests then end side by side, beside the
# benchmarks. The sanitized scenario needs the first lane's build.
end_to_end="tests: end to end, plain build"
sanitized() {
  step "build: ASan+UBSan (clang, -O1)" nice -n "$(beside_niceness)" bash "$steps" build-sanitized
  step_after "$end_to_end" "tests: unit and integration, ASan+UBSan" \
    nice -n "$(beside_niceness)" bash "$steps" test-sanitized
}
threads() {
  step "build: TSan, threaded tests" nice -n "$(beside_niceness)" bash "$steps" build-tsan
  step_after "$end_to_end" "tests: threaded, TSan" nice -n "$(beside_niceness)" bash "$steps" test-tsan
}
beside sanitized
beside threads
step "$end_to_end" bash "$steps" test-world
step "benchmarks: --quick" bash "$steps" bench-quick
# What is left here waits for the first lane's build.
lanes_at_ordinary_priority
step_after "build: ASan+UBSan (clang, -O1)" "tests: update scenario, ASan+UBSan" bash "$steps" test-e2e-sanitized
step_join
