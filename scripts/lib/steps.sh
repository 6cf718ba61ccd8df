# Sourced by the test scripts. `step <name> <command...>` runs one step of the test command under
# tests/support/no_leftovers.py (a step that leaves a process behind fails) and records when it started
# and how long it took. `beside <function>` runs a function of steps in the background, beside the steps
# that follow (a lane of its own), and `step_join` waits for every lane and fails if one of them did.
# `step_after <earlier step> <name> <command...>` waits until the earlier step, in another lane, has ended,
# and runs only if it passed. A lane that should yield to the foreground runs its steps under
# `nice -n "$(beside_niceness)"`: 4 until `lanes_at_ordinary_priority` (or `step_join`) says the
# foreground has no more work of its own, 0 from then on; the lanes' running processes get the ordinary
# priority back then too (as root; elsewhere they keep theirs). The table of the steps, in the order they
# started, with the processor time each used (its own and its processes', all cores together), is printed
# when the script ends, also when a step failed.
step_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
step_rows_file=$(mktemp)
# One file per ended step, holding its status, for the steps of other lanes that wait for it.
step_ended_dir=$(mktemp -d)
step_started=$SECONDS
step_background=()
step_niceness_file=$(mktemp)
echo 4 > "$step_niceness_file"

beside_niceness() {
  cat "$step_niceness_file"
}

step_ended_file() {  # <step name>
  printf '%s/%s' "$step_ended_dir" "$(printf '%s' "$1" | tr -c 'A-Za-z0-9' '_')"
}

step() {
  local name=$1 start=$SECONDS status=0 cpu
  shift
  echo "== $name" >&2
  cpu=$(mktemp)
  /usr/bin/python3 "$step_root/tests/support/no_leftovers.py" --cpu-to "$cpu" "$@" || status=$?
  printf '%08d %-46s %+6d s %6d s %6s s  %s\n' $((start - step_started)) "$name" $((start - step_started)) \
    $((SECONDS - start)) "$(cat "$cpu")" "$([ "$status" -eq 0 ] && echo ok || echo "FAILED (status $status)")" \
    >> "$step_rows_file"
  rm -f "$cpu"
  echo "$status" > "$(step_ended_file "$name")"
  return "$status"
}

beside() {  # <function>: its steps, one after another, in the background
  "$@" &
  step_background+=($!)
}

step_after() {  # <earlier step> <name> <command...>
  local earlier ended
  earlier=$1
  ended=$(step_ended_file "$earlier")
  shift
  # The earlier step writes its file as it ends; its lane stops there when it failed. A lane that ended
  # without it (a step before it failed) never will: no lane started before this one is left running.
  while [ ! -s "$ended" ]; do
    if ! lanes_running && [ ! -s "$ended" ]; then
      echo "== $1: not run, since \"$earlier\" never ended" >&2
      return 1
    fi
    sleep 1
  done
  if [ "$(cat "$ended")" != 0 ]; then
    echo "== $1: not run, since \"$earlier\" failed" >&2
    return 1
  fi
  step "$@"
}

lanes_running() {  # whether a lane started before this point (from this shell or the lane it is in) runs
  local pid
  for pid in "${step_background[@]}"; do
    [ "$pid" != "${BASHPID}" ] && kill -0 "$pid" 2>/dev/null && return 0
  done
  return 1
}

below() {  # <pid>: every process below it
  ps -eo pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END { for (pid in parent) for (p = parent[pid]; p > 1; p = parent[p]) if (p == root) { print pid; break } }'
}

lanes_at_ordinary_priority() {
  local pid
  echo 0 > "$step_niceness_file"
  for pid in "${step_background[@]}"; do
    below "$pid" | xargs -r renice --priority 0 -p >/dev/null 2>&1 || true
  done
}

step_join() {
  local pid status=0
  lanes_at_ordinary_priority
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
      printf '%-46s %8s %8s %8s\n' "step" "started" "took" "CPU"
      sort "$step_rows_file" | cut -c10-
      printf '%-46s %8s %6d s %6d s\n' "all" "" $((SECONDS - step_started)) \
        "$(cut -c10- "$step_rows_file" | awk '{ for (i = NF; i > 0; i--) if ($i == "s") { cpu += $(i - 1); break } }
                                            END { print cpu + 0 }')"
    } >&2
  fi
  rm -rf "$step_rows_file" "$step_ended_dir" "$step_niceness_file"
  return "$status"
}
trap step_table EXIT
