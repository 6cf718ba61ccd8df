#!/bin/sh
# The baseline of the update benchmarks: the same update done with the command-line tools, one after the
# other, as a script would do it.
#
#   update_with_tools.sh BUNDLE URL CA_FILE PUBLIC_KEY SIGNATURE_FILE [--start]
#
# Downloads the archive (curl, trusting CA_FILE) into a folder beside BUNDLE, verifies it (minisign -Vm),
# unpacks it there (tar -xzf), removes the archive, moves the old bundle aside and the new one in, and
# removes the old bundle and the folder (rm -rf). With --start it then becomes the new bundle's executable
# (exec), as a program restarting into its new version would.
#
# With STEP_LOG set (a diagnostic run, not a timed one), each step appends "<name> <end time>" to that file.
set -eu
bundle=$1 url=$2 ca=$3 public_key=$4 signature=$5
work="$(dirname "$bundle")/.korvanta-update"
name=$(basename "$bundle")
mark() { [ -z "${STEP_LOG:-}" ] || echo "$1 $(date +%s.%N)" >>"$STEP_LOG"; }
mark start
mkdir "$work"
curl --silent --show-error --fail --cacert "$ca" -o "$work/archive.tar.gz" "$url"
mark curl
minisign -V -q -m "$work/archive.tar.gz" -x "$signature" -p "$public_key"
mark minisign
mkdir "$work/new"
tar -xzf "$work/archive.tar.gz" -C "$work/new"
rm -f "$work/archive.tar.gz"
mark tar
mv "$bundle" "$work/old"
mv "$work/new/$name" "$bundle"
mark mv
rm -rf "$work"
mark rm
if [ "${6:-}" = "--start" ]; then
  exec "$bundle/Contents/MacOS/korvanta"
fi
