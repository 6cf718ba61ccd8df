#!/usr/bin/env bash
# Sets up a fresh machine, builds the application bundle and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "${KORVANTA_BUILD_DIR:-$root/build}/Korvanta.app/Contents/MacOS/korvanta" "$@"
