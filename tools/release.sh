#!/usr/bin/env bash
# The maker's release step: from a built application bundle, produce what the update endpoint serves.
#
#   tools/release.sh --bundle build/Korvanta.app --version 0.2.2 --secret-key /secure/place/korvanta.key \
#                    --base-url https://releases.example.com/korvanta/stable/macos --out dist [--notes TEXT]
#
# Writes into --out:
#   Korvanta-<version>.app.tar.gz          gzip tar with the bundle as its one top-level directory
#   Korvanta-<version>.app.tar.gz.minisig  minisign signature, trusted comment "version:<version>"
#   latest.json                            the manifest (per-platform form, darwin-x86_64-app and darwin-x86_64)
# The secret key is read from the given file and never copied; a key with a password prompts for it
# (or reads it from standard input).
set -euo pipefail

bundle="" version="" secret_key="" base_url="" out="" notes=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) bundle=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --secret-key) secret_key=$2; shift 2 ;;
    --base-url) base_url=${2%/}; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for required in bundle version secret_key base_url out; do
  if [ -z "${!required}" ]; then echo "missing --${required//_/-}" >&2; exit 2; fi
done
[ -d "$bundle" ] || { echo "not a directory: $bundle" >&2; exit 2; }
[ -f "$secret_key" ] || { echo "no secret key at: $secret_key" >&2; exit 2; }

mkdir -p "$out"
bundle_dir=$(cd "$(dirname "$bundle")" && pwd)
bundle_name=$(basename "$bundle")
archive_name="Korvanta-$version.app.tar.gz"
archive="$out/$archive_name"

# Owner and group are not part of what gets installed; keep the archive free of this machine's names.
tar -C "$bundle_dir" --owner=0 --group=0 --numeric-owner -czf "$archive" "$bundle_name"
rm -f "$archive.minisig"
minisign -S -s "$secret_key" -m "$archive" -x "$archive.minisig" -t "version:$version" >/dev/null

signature=$(base64 -w0 "$archive.minisig")
pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
NOTES="$notes" VERSION="$version" PUB_DATE="$pub_date" URL="$base_url/$archive_name" SIGNATURE="$signature" \
python3 - "$out/latest.json" <<'PY'
import json, os, sys
entry = {"url": os.environ["URL"], "signature": os.environ["SIGNATURE"]}
manifest = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": os.environ["PUB_DATE"],
    "platforms": {"darwin-x86_64-app": entry, "darwin-x86_64": entry},
}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY
echo "$out/latest.json"
