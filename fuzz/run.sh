#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (into build-fuzz/, or $KORVANTA_FUZZ_BUILD_DIR) and runs
# each for the given number of seconds, one after the other:
#
#     bash fuzz/run.sh [seconds] [target ...]      (default: 60 seconds, every target)
#
# Targets: manifest minisign semver url bridge unpack privileged_request patch (fuzz/README.md). Each starts from
# its seeds in fuzz/corpus/<target>/ and from the inputs it found in earlier runs (kept in the build folder,
# not in the repository). A finding (crash, leak, timeout, out of memory) is minimized and kept as
# fuzz/corpus/<target>/regressions/<kind>-<hash>, where the ordinary test build replays it from then on;
# the run then goes on with the next target and ends with status 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
all=(manifest minisign semver url bridge unpack privileged_request patch)

seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "fuzz: no target named $t (have: ${all[*]})" >&2; exit 2; }
done

command -v clang++ >/dev/null || { echo "fuzz: clang is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
build=${KORVANTA_FUZZ_BUILD_DIR:-$root/build-fuzz}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANTA_FUZZ=ON -DKORVANTA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

# Per target: the longest input, and what the target prints itself (the bridge's gate reports every call
# with a wrong key on standard error, so there it is closed; libFuzzer and the sanitizers still report).
declare -A max_len=([unpack]=16384 [patch]=16384 [bridge]=8192 [manifest]=8192)
declare -A close_mask=([bridge]=3)

status=0
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work"/artifacts/*
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$work/artifacts/" -max_len="${max_len[$t]:-4096}" -close_fd_mask="${close_mask[$t]:-1}")
  [ -f "$root/fuzz/$t.dict" ] && options+=(-dict="$root/fuzz/$t.dict")
  echo "fuzz: $t for ${seconds}s (log: $work/fuzz.log)"
  "$build/fuzz/fuzz_$t" "${options[@]}" "$work/corpus" "$root/fuzz/corpus/$t" >"$work/fuzz.log" 2>&1 || true
  # The closing figures: executions, their rate, coverage (cov: edges, ft: features) and the corpus.
  grep -E '^#[0-9]+' "$work/fuzz.log" | tail -1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/fuzz.log" | tr '\n' ' ' || true
  echo

  for finding in "$work"/artifacts/*; do
    [ -f "$finding" ] || continue
    name=$(basename "$finding")
    kind=${name%%-*}
    # A run that was stopped from outside (its shell killed, say) can leave an input that fails only then.
    if "$build/fuzz/fuzz_$t" -timeout=25 -rss_limit_mb=4096 "$finding" >"$work/replay-$name.log" 2>&1; then
      echo "fuzz: $t: $name does not fail again on its own; not kept (the report is in $work/fuzz.log)"
      continue
    fi
    minimized=$work/artifacts/minimized-$name
    # Smaller inputs that still fail; a timeout is minimized under a shorter limit.
    "$build/fuzz/fuzz_$t" -minimize_crash=1 -runs=20000 -max_total_time=300 -timeout=10 \
      -exact_artifact_path="$minimized" "$finding" >"$work/minimize-$name.log" 2>&1 || true
    [ -s "$minimized" ] || cp "$finding" "$minimized"
    mkdir -p "$root/fuzz/corpus/$t/regressions"
    kept=$root/fuzz/corpus/$t/regressions/$kind-$(sha1sum "$minimized" | cut -c1-16)
    cp "$minimized" "$kept"
    echo "fuzz: $t found a $kind; kept as ${kept#"$root"/}; the report is in $work/fuzz.log"
    status=1
  done
done
exit $status
