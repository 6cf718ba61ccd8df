#!/usr/bin/env bash
# Runs the benchmarks and prints one line per figure: `name: value, ratio to baseline (goal)`.
#
#     bash bench/run.sh [--quick] [--rounds N] [benchmark ...]
#
# With no names it runs every benchmark below, in order. --quick runs small sizes and a single round, to
# keep the benchmarks working; a missed goal never fails a run, a broken benchmark does (exit status 1,
# after the other benchmarks have run). The build goes to build-bench/ (Release, at most two compile jobs), what
# the benchmarks make to bench/build/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Each benchmark is a folder with a run.py that takes the options above and prints its own lines.
all=(startup pipeline update_seen delta render)

options=()
selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) options+=("$1") ;;
    --rounds) options+=("$1" "$2"); shift ;;
    --rounds=*) options+=("$1") ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) selected+=("$1") ;;
  esac
  shift
done
[ ${#selected[@]} -gt 0 ] || selected=("${all[@]}")

for tool in cmake Xvfb dbus-daemon openssl minisign curl tar xdotool; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
done

status=0
for name in "${selected[@]}"; do
  if [ ! -f "$here/$name/run.py" ]; then
    echo "bench: no benchmark named $name (have: ${all[*]})" >&2
    status=1
    continue
  fi
  /usr/bin/python3 "$here/$name/run.py" "${options[@]}" || status=1
done
exit $status
