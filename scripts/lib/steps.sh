# Sourced by the test scripts: `step <name> <command...>` runs one step of the test command under
# tests/support/no_leftovers.py (a step that leaves a process behind fails) and records how long it took;
# the table of the steps is printed when the script ends, also when a step failed.
step_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
step_rows=()
step_started=$SECONDS

step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name" >&2
  /usr/bin/python3 "$step_root/tests/support/no_leftovers.py" "$@" || status=$?
  step_rows+=("$(printf '%-44s %5d s  %s' "$name" $((SECONDS - start)) \
                 "$([ "$status" -eq 0 ] && echo ok || echo "FAILED (status $status)")")")
  return "$status"
}

step_table() {
  [ ${#step_rows[@]} -gt 0 ] || return 0
  {
    echo
    printf '%-44s %7s\n' "step" "time"
    local row
    for row in "${step_rows[@]}"; do echo "$row"; done
    printf '%-44s %5d s\n' "all" $((SECONDS - step_started))
  } >&2
}
trap step_table EXIT
