#!/usr/bin/env bash
# Sets up a fresh machine, builds Korvanta and runs the demo: the application shows a chart page and
# updates itself from 0.2.1 to 0.2.2 against a local HTTPS update server (see scripts/demo.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
exec /usr/bin/python3 "$root/scripts/demo.py"
