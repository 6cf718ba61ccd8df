#!/bin/sh
# Makes the seeds of the patch target again: patches from its installed bundle (written by the target
# itself) to a few changed releases, made by korvanta-delta.
#
#   sh fuzz/make_patch_seeds.sh <build dir>     (with fuzz_patch and korvanta-delta built in it)
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
KORVANTA_PATCH_FIXTURE="$work/old" "$build/fuzz/fuzz_patch" /dev/null >/dev/null 2>&1 || true
old="$work/old/Korvanta.app"
rm "$old/Contents/Outside"  # a link out of the bundle is no part of a release
seeds="$here/corpus/patch"
mkdir -p "$seeds"

release() {  # release <name>: a copy of the old bundle, changed by the commands on stdin
  rm -rf "$work/new" && mkdir -p "$work/new" && cp -a "$old" "$work/new/Korvanta.app"
  (cd "$work/new/Korvanta.app" && sh -eu)
  "$build/tools/korvanta-delta/korvanta-delta" make --from-version 0.2.1 --to-version 0.2.2 --level 3 \
    "$old" "$work/new/Korvanta.app" "$seeds/$1" >/dev/null
}

release changed_executable <<'SH'
printf 'ZZ' | dd of=Contents/MacOS/korvanta bs=1 seek=3000 conv=notrunc 2>/dev/null
printf '<plist>0.2.2</plist>\n' > Contents/Info.plist
SH
release added_removed_renamed <<'SH'
mv Contents/Resources/icon.icns Contents/Resources/AppIcon.icns
rm Contents/Resources/en.lproj/strings
printf 'new\n' > Contents/Resources/added.txt
mkdir -p Contents/PlugIns/empty
SH
release links_and_modes <<'SH'
rm Contents/Current && ln -s Resources Contents/Current
chmod 0700 Contents/MacOS/korvanta
chmod 0750 Contents/Resources
SH
