#!/usr/bin/env bash
# Fetches the charting library that the demo page draws with, for the demo and for tests that load a chart
# in the real program: TradingView's lightweight-charts, its standalone browser build (one classic script
# that defines window.LightweightCharts), at the version pinned below, through npm.
#
#   scripts/fetch-chart-library.sh <dest dir>
#
# Leaves <dest dir>/lightweight-charts.standalone.production.js and prints that path on standard output.
# When the file is already there with the pinned contents it returns at once, without npm; a file with
# other contents is fetched again. The file appears whole or not at all, so callers may run at the same
# time. Nothing is written outside <dest dir> but npm's own cache; no package.json or lockfile is made.
set -euo pipefail

PACKAGE=lightweight-charts
VERSION=5.4.0
FILE=lightweight-charts.standalone.production.js
# SHA-256 of that file in the package of that version.
SHA256=c46c8cf0ece6dbb2c827220ac3c4f530b839766b3f87ec604c6e4a4587f48cbd

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <dest dir>" >&2
  exit 2
fi
mkdir -p "$1"
dest=$(cd "$1" && pwd)
target="$dest/$FILE"

matches() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$SHA256" ]; }

if matches "$target"; then
  echo "$target"
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "$0: npm is missing; scripts/install-deps.sh installs it" >&2
  exit 1
fi

work=$(mktemp -d "$dest/.fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
# npm pack fetches the published package archive by name and version and checks it against the
# registry's integrity record; in an empty folder it finds no project of ours to read or change.
if ! (cd "$work" && npm pack "$PACKAGE@$VERSION" --pack-destination "$work" --ignore-scripts --silent >/dev/null); then
  echo "$0: npm could not fetch $PACKAGE@$VERSION" >&2
  exit 1
fi
tar -xzf "$work/$PACKAGE-$VERSION.tgz" -C "$work" "package/dist/$FILE"
if ! matches "$work/package/dist/$FILE"; then
  echo "$0: $PACKAGE@$VERSION's $FILE is not the file this script was pinned to" >&2
  exit 1
fi
chmod 0644 "$work/package/dist/$FILE"
mv -f "$work/package/dist/$FILE" "$target"
echo "$target"
