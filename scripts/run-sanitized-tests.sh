#!/usr/bin/env bash
# The test suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer (gcc, -DKORVANTA_SANITIZE=ON)
# into build-san/ (or $KORVANTA_SANITIZE_BUILD_DIR): the unit and integration tests and the fuzz targets'
# regression inputs through CTest, then one end-to-end scenario, the update from 0.2.1 to 0.2.2 as a person
# answers it, with both versions of the program built with the sanitizers too. scripts/run-tests.sh runs
# it after the ordinary suite; it installs nothing itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANTA_SANITIZE_BUILD_DIR:-$root/build-san}

KORVANTA_BUILD_DIR=$build bash "$root/scripts/build.sh" -DKORVANTA_SANITIZE=ON

# Any report fails the test that caused it; leaks are looked for in every program that exits normally.
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The end-to-end tests, the desktop install, the demo page, the release script and the benchmarks' harness
# run the ordinary build's programs or none of ours; the one scenario below stands for them here.
(cd "$build" && ctest --output-on-failure -j2 --timeout 900 -E '^(e2e|demo_page|desktop_install|release_script|bench_harness)$')

# The real program under Xvfb, both versions built with the sanitizers. The test hides the program's
# output, so every report of its processes goes to a file, and any file fails the run.
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
status=0
ASAN_OPTIONS=$ASAN_OPTIONS:log_path=$reports/asan UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$reports/ubsan \
  /usr/bin/python3 "$root/tests/e2e/run.py" --source "$root" --work "$build/tests/e2e/work" \
  --cmake-option=-DKORVANTA_SANITIZE=ON \
  update_cycle_test.UpdateCycle.test_yes_installs_the_new_version_and_restarts_into_it || status=1
for report in "$reports"/*; do
  [ -f "$report" ] || continue
  echo "sanitizer report of the end-to-end scenario, $report:" >&2
  cat "$report" >&2
  status=1
done
exit $status
