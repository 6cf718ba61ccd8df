# Sourced by the test scripts. `step <name> <command...>` runs one step of the test command under
# tests/support/no_leftovers.py (a step that leaves a process behind fails) and records when it started
# and how long it took; `step_beside <name> <command...>` starts one in the background, beside the steps
# that follow, and `step_join` waits for those and fails if one of them did. The table of the steps is
# printed when the script ends, also when a step failed.
step_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
step_rows_file=$(mktemp)
step_started=$SECONDS
step_background=()

step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name" >&2
  /usr/bin/python3 "$step_root/tests/support/no_leftovers.py" "$@" || status=$?
  printf '%-46s %+6d s %6d s  %s\n' "$name" $((start - step_started)) $((SECONDS - start)) \
    "$([ "$status" -eq 0 ] && echo ok || echo "FAILED (status $status)")" >> "$step_rows_file"
  return "$status"
}

step_beside() {
  step "$@" &
  step_background+=($!)
}

step_join() {
  local pid status=0
  for pid in "${step_background[@]}"; do
    wait "$pid" || status=1
  done
  step_background=()
  return "$status"
}

step_table() {
  local status=$?
  # A step still running in the background when a step before the join failed ends with the script.
  local pid
  for pid in "${step_background[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -s "$step_rows_file" ]; then
    {
      echo
      printf '%-46s %8s %8s\n' "step" "started" "took"
      cat "$step_rows_file"
      printf '%-46s %8s %6d s\n' "all" "" $((SECONDS - step_started))
    } >&2
  fi
  rm -f "$step_rows_file"
  return "$status"
}
trap step_table EXIT
