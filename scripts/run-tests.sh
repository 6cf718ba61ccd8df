#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the whole test suite, then the benchmarks at their smallest
# so that they keep working (their figures are not judged here; only a broken benchmark fails), then the
# unit and integration tests, the fuzz regression inputs and one end-to-end scenario again with
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/run-sanitized-tests.sh, into build-san/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
(cd "${KORVANTA_BUILD_DIR:-$root/build}" && ctest --output-on-failure -j2 --timeout 600)
bash "$root/bench/run.sh" --quick
bash "$root/scripts/run-sanitized-tests.sh"
