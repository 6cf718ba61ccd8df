#!/bin/sh
# The baseline of the update benchmarks: the same update done with the command-line tools, one after the
# other, as a careful script would do it.
#
#   update_with_tools.sh BUNDLE URL CA_FILE PUBLIC_KEY SIGNATURE_FILE [--start]
#
# Downloads the archive (curl, trusting CA_FILE) into a folder beside BUNDLE, verifies it (minisign -Vm),
# unpacks it there (tar -xzf) and removes the archive. Before the swap the new bundle is made durable:
# `sync -f` (syncfs of the file system that holds it) puts its files' data and folders on disk, so that a
# power cut after the swap cannot leave empty files at the install location. Then the old bundle is moved
# aside and the new one in (mv, mv), and both folders whose entries changed are synced (`sync` on them:
# fsync), so that the swap itself is on disk. With --start it then becomes the new bundle's executable
# (exec), as a program restarting into its new version would.
#
# The old bundle is left in the folder beside BUNDLE (payload.TOOLS_WORK_FOLDER names it): the
# caller removes it after its clock has stopped, as the product removes its old bundle once the new
# version runs.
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
sync -f "$work/new"
mark sync
mv "$bundle" "$work/old"
mv "$work/new/$name" "$bundle"
sync "$(dirname "$bundle")" "$work"
mark swap
if [ "${6:-}" = "--start" ]; then
  exec "$bundle/Contents/MacOS/korvanta"
fi
