#!/usr/bin/env bash
# The test suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer (gcc, -DKORVANTA_SANITIZE=ON)
# into build-san/ (or $KORVANTA_SANITIZE_BUILD_DIR): the unit and integration tests and the fuzz targets'
# regression inputs through CTest, then one end-to-end scenario, the update from 0.2.1 to 0.2.2 as a person
# answers it, with both versions of the program built with the sanitizers too. Then the tests whose code
# starts threads (the runtime, the update flow, the dialog service, process watching, the HTTP client, the
# unpacker and the installer) built with ThreadSanitizer (-DKORVANTA_TSAN=ON) into build-tsan/ (or
# $KORVANTA_TSAN_BUILD_DIR). scripts/run-tests.sh runs it after the ordinary suite; it installs nothing itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANTA_SANITIZE_BUILD_DIR:-$root/build-san}
tsan_build=${KORVANTA_TSAN_BUILD_DIR:-$root/build-tsan}

# Races first: the smaller build, and a report here says the most about a failure anywhere else.
threaded_tests=(app_tests page_services_tests shell_tests system_tests updater_check_test updater_install_test
                updater_interruption_test)
cmake -S "$root" -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_TSAN=ON >/dev/null
cmake --build "$tsan_build" -j"$(nproc)" --target "${threaded_tests[@]}"
# Every report fails its test; the suppressions name only third-party libraries that are not instrumented.
# The runtime of this compiler maps its shadow memory at fixed places that a kernel's wide address-space
# randomisation can collide with: setarch -R runs the tests without it.
tests_regex="^($(IFS='|'; echo "${threaded_tests[*]}"))\$"
# Some tests run a program as another user, who must be able to read the suppressions too: the tree may
# sit in a folder only its owner can enter.
suppressions=$(mktemp)
trap 'rm -f "$suppressions"' EXIT
cp "$root/tests/support/tsan-suppressions.txt" "$suppressions"
chmod 644 "$suppressions"
(cd "$tsan_build" &&
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions" \
  setarch "$(uname -m)" -R ctest --output-on-failure -j2 --timeout 1800 -R "$tests_regex")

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
