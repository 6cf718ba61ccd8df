#!/usr/bin/env bash
# One step of the test command (scripts/run-tests.sh, scripts/run-sanitized-tests.sh), by name:
#
#     bash scripts/test-steps.sh <step>
#
#   build-plain      the plain build: Release, the program and what the end-to-end tests start (build/)
#   build-sanitized  everything with AddressSanitizer and UndefinedBehaviorSanitizer (clang, -O1), with the
#                    unit and integration tests and the fuzz regressions (build-san/)
#   build-tsan       the test programs whose code starts threads, with ThreadSanitizer (build-tsan/)
#   test-world       the end-to-end tests against the plain build, side by side (CTest in build/)
#   test-sanitized   the unit and integration tests and the fuzz regressions, sanitized (CTest in build-san/)
#   test-tsan        the threaded tests with ThreadSanitizer
#   test-e2e-sanitized  one end-to-end scenario, the update from 0.2.1 to 0.2.2 as a person answers it, with
#                    both versions of the program built with the sanitizers
#   bench-quick      the benchmarks at their smallest, so that they keep working
#
# Build folders: $KORVANTA_BUILD_DIR, $KORVANTA_SANITIZE_BUILD_DIR and $KORVANTA_TSAN_BUILD_DIR override the
# three above. The builds go through the compiler cache when ccache is installed (CMakeLists.txt); each set
# of compile flags is compiled once, and the end-to-end tests' own builds of the program and the benchmarks'
# build share the plain build's objects.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
plain=${KORVANTA_BUILD_DIR:-$root/build}
sanitized=${KORVANTA_SANITIZE_BUILD_DIR:-$root/build-san}
tsan=${KORVANTA_TSAN_BUILD_DIR:-$root/build-tsan}
cores=$(nproc)
# The end-to-end tests mostly wait (for the program's windows, its servers, a restart): more of them run
# at once than there are cores.
world_jobs=${KORVANTA_WORLD_JOBS:-$((cores * 3))}

# The sanitizers' builds: optimised enough to run the whole suite quickly, line tables for their reports.
# AddressSanitizer and UndefinedBehaviorSanitizer with clang, which compiles this tree with them in two
# thirds of gcc's time; ThreadSanitizer with gcc, as fast there.
sanitized_options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
                   "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
                   "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DKORVANTA_SANITIZE=ON)
tsan_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
              "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DKORVANTA_TSAN=ON)
# The test programs whose code starts threads: the runtime, the update flow, the dialog service, process
# watching, the HTTP client, the unpacker and the installer.
threaded_tests=(app_tests page_services_tests shell_tests system_tests updater_check_test updater_install_test
                updater_interruption_test)

# Any report fails the test that caused it; leaks are looked for in every program that exits normally.
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

configure_and_build() {  # <build folder> <configure options...> [-- <targets...>]
  local build=$1 options=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  cmake -S "$root" -B "$build" "${options[@]}" >/dev/null
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$build" -j"$cores" --target "${targets[@]}"
  else
    cmake --build "$build" -j"$cores"
  fi
}

case "${1:-}" in
  build-plain)
    configure_and_build "$plain" -DCMAKE_BUILD_TYPE=Release -DKORVANTA_TEST_SUITES=world ;;
  build-sanitized)
    configure_and_build "$sanitized" "${sanitized_options[@]}" -DKORVANTA_TEST_SUITES=unit ;;
  build-tsan)
    configure_and_build "$tsan" "${tsan_options[@]}" -- "${threaded_tests[@]}" ;;
  test-world)
    cd "$plain" && ctest --output-on-failure -j"$world_jobs" --timeout 1800 ;;
  test-sanitized)
    cd "$sanitized" && ctest --output-on-failure -j"$cores" --timeout 900 ;;
  test-tsan)
    # Every report fails its test; the suppressions name only third-party libraries that are not
    # instrumented. The runtime of this compiler maps its shadow memory at fixed places that a kernel's wide
    # address-space randomisation can collide with: setarch -R runs the tests without it. Some tests run a
    # program as another user, who must be able to read the suppressions too: the tree may sit in a folder
    # only its owner can enter.
    suppressions=$(mktemp)
    trap 'rm -f "$suppressions"' EXIT
    cp "$root/tests/support/tsan-suppressions.txt" "$suppressions"
    chmod 644 "$suppressions"
    cd "$tsan" &&
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions" \
      setarch "$(uname -m)" -R ctest --output-on-failure -j"$cores" --timeout 1800 \
        -R "^($(IFS='|'; echo "${threaded_tests[*]}"))(\.shard[0-9]+)?\$" ;;
  test-e2e-sanitized)
    # The test hides the program's output, so every report of its processes goes to a file, and any file
    # fails the run. The program's builds share the sanitized build's objects (a world build folder beside it).
    reports=$sanitized/sanitizer-reports
    rm -rf "$reports"
    mkdir -p "$reports"
    options=()
    for option in "${sanitized_options[@]}"; do options+=("--cmake-option=$option"); done
    status=0
    ASAN_OPTIONS=$ASAN_OPTIONS:log_path=$reports/asan UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$reports/ubsan \
      /usr/bin/python3 "$root/tests/e2e/run.py" --source "$root" --work "$sanitized/tests/e2e/worlds/scenario" \
      --world-build "$sanitized-world" "${options[@]}" \
      update_cycle_test.UpdateCycle.test_yes_installs_the_new_version_and_restarts_into_it || status=1
    for report in "$reports"/*; do
      [ -f "$report" ] || continue
      echo "sanitizer report of the end-to-end scenario, $report:" >&2
      cat "$report" >&2
      status=1
    done
    exit $status ;;
  bench-quick)
    bash "$root/bench/run.sh" --quick ;;
  *)
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2 ;;
esac
