#!/bin/sh
# The maker's release step: from a built application bundle, produce what the update endpoint serves.
#
#   tools/release.sh --bundle build/Korvanta.app --version 0.2.2 --secret-key /secure/place/korvanta.key \
#                    --base-url https://releases.example.com/korvanta/stable/macos --out dist [--notes TEXT] \
#                    [--previous dist-0.2.1/Korvanta-0.2.1.app.tar.gz ...] [--delta-tool PATH] \
#                    [--phased-days N]
#
# Writes into --out:
#   Korvanta-<version>.app.tar.gz          gzip tar with the bundle as its one top-level directory
#   Korvanta-<version>.app.tar.gz.minisig  minisign signature, trusted comment "version:<version>"
#   Korvanta-<from>-to-<version>.kvdelta   for each --previous: the patch from that release to this one
#                                          (docs/delta-updates.md), made by korvanta-delta
#   Korvanta-<from>-to-<version>.kvdelta.minisig   its signature, trusted comment
#                                          "version:<version>" and "from:<from>", separated by a tab
#   latest.json                            the manifest (per-platform form, darwin-x86_64-app and darwin-x86_64),
#                                          each entry with the archive's "size" in bytes and listing the
#                                          patches under "patches"
# The secret key is read from the given file and never copied; a key with a password prompts for it
# (or reads it from standard input; with patches it is asked once for each file signed).
#
# With --phased-days N the manifest carries "phased_release": {"days": N}: the silent checks of installs
# offer the version over N days (a number greater than 0) from its pub_date, each install at its own moment
# (a check from the menu offers it at once). Versions that predate phased releases ignore the member and
# offer it at once.
#
# --previous (repeatable) names an earlier release: its bundle folder, or its archive as this script made
# it. Its version is read from its Info.plist. Clients running that version download the patch instead of
# the whole archive; every other version, and any client for which the patch does not serve, takes the
# archive. Patches need the korvanta-delta tool, built from this tree (`cmake --build build --target
# korvanta-delta`): found on PATH, or named by --delta-tool.
#
# Before anything is written the bundle and the arguments are checked; a release that every client would
# reject (no readable Info.plist, an executable that is not there, a version that is not a Semantic
# Version or differs from the bundle's, a plain-http download URL) is refused and --out is left alone.
#
# Runs on a maker's Mac as well as on Linux: POSIX sh and utilities (mkdir, mktemp, mv, rm), python3 with
# its standard library only (3.9 or later, as in the Xcode command line tools) and minisign. The archive is
# written by python's tarfile, so neither GNU tar nor bsdtar options matter and no owner names, extended
# attributes or AppleDouble files of the maker's machine end up in it.
set -eu

die() { printf 'release.sh: %s\n' "$1" >&2; exit 2; }

# The shell's own printf alone: a Mac's PATH may offer nothing else here.
usage() {
  printf '%s' 'Usage: tools/release.sh --bundle <Korvanta.app> --version <version> --secret-key <minisign key>
                        --base-url <https URL> --out <dir> [--notes <text>]
                        [--previous <earlier archive or bundle>]... [--delta-tool <path>] [--phased-days <N>]

Writes the archive of the bundle, its minisign signature, a signed patch from each earlier release and
latest.json (the update manifest) into --out.

  --bundle        the built application bundle
  --version       its Semantic Version, equal to CFBundleShortVersionString in its Info.plist
  --secret-key    the file of the minisign secret key (read, never copied)
  --base-url      the https address the archive and patches will be served from
  --out           the folder to write into
  --notes         release notes shown in the update offer
  --previous      an earlier release (its bundle folder, or its archive as this script made it); may be
                  given more than once: clients running that version download the patch from it instead
                  of the whole archive
  --delta-tool    the korvanta-delta program that makes patches (built from this tree:
                  cmake --build build --target korvanta-delta); found on PATH when not given
  --phased-days   spread the offer over N days (a number greater than 0) from the pub_date of the
                  release: the silent checks of each install offer it at a moment of its own within
                  those days, a check from the menu at once; versions that predate phased releases
                  offer it at once
  --help          this text
'
}

# The earlier releases, one per line (a path with a line feed in it is not supported).
nl='
'
tab=$(printf '\t')
bundle="" version="" secret_key="" base_url="" out="" notes="" previous="" delta_tool="" phased_days=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --bundle|--version|--secret-key|--base-url|--out|--notes|--previous|--delta-tool|--phased-days)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --previous) previous="$previous$2$nl" ;;
        --delta-tool) delta_tool=$2 ;;
        --phased-days) phased_days=$2 ;;
        --bundle) bundle=$2 ;;
        --version) version=$2 ;;
        --secret-key) secret_key=$2 ;;
        --base-url) base_url=${2%/} ;;
        --out) out=$2 ;;
        --notes) notes=$2 ;;
      esac
      shift 2 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[ -n "$bundle" ] || die "missing --bundle"
[ -n "$version" ] || die "missing --version"
[ -n "$secret_key" ] || die "missing --secret-key"
[ -n "$base_url" ] || die "missing --base-url"
[ -n "$out" ] || die "missing --out"
[ -f "$secret_key" ] || die "no secret key at: $secret_key"
if [ -n "$previous" ]; then
  if [ -z "$delta_tool" ]; then
    delta_tool=$(command -v korvanta-delta) ||
      die "patches need korvanta-delta (cmake --build build --target korvanta-delta); put it on PATH or name it with --delta-tool"
  fi
  [ -x "$delta_tool" ] || die "no korvanta-delta at: $delta_tool"
fi

# The checks, the packing and the manifest, in one python program: `helper check|pack|manifest ARGS...`.
helper() {
  python3 - "$@" <<'PY'
import base64
import datetime
import gzip
import json
import os
import plistlib
import re
import shutil
import stat
import sys
import tarfile
import urllib.parse

# Semantic Versioning 2.0.0, the grammar as published. ASCII classes on purpose: \d would accept other
# scripts' digits. Matched with fullmatch, so a trailing newline is not forgiven either.
NUMBER = r"(?:0|[1-9][0-9]*)"
PRERELEASE_ID = r"(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)"
BUILD_ID = r"[0-9a-zA-Z-]+"
SEMVER = re.compile(
    rf"{NUMBER}\.{NUMBER}\.{NUMBER}"
    rf"(?:-{PRERELEASE_ID}(?:\.{PRERELEASE_ID})*)?"
    rf"(?:\+{BUILD_ID}(?:\.{BUILD_ID})*)?")


class Refusal(Exception):
    pass


def is_within(path, root):
    return os.path.commonpath([path, root]) == root


def check_version(version):
    if not SEMVER.fullmatch(version):
        raise Refusal(f"--version {version!r} is not a Semantic Version 2.0.0 (MAJOR.MINOR.PATCH with optional "
                      "-prerelease and +build, no leading zeros, no 'v' prefix); clients could not read the manifest")


def check_base_url(base_url):
    try:
        url = urllib.parse.urlsplit(base_url)
    except ValueError as e:
        raise Refusal(f"--base-url {base_url!r} is not a URL ({e})")
    if url.scheme != "https":
        raise Refusal(f"--base-url {base_url!r} must use https; clients download updates over https only")
    if not url.hostname:
        raise Refusal(f"--base-url {base_url!r} has no host")
    if url.query or url.fragment or base_url.endswith(("?", "#")):
        raise Refusal(f"--base-url {base_url!r} must not carry a query or fragment; the archive name is appended to it")


def lstat_or_none(path):
    try:
        return os.lstat(path)
    except FileNotFoundError:
        return None


def require_directory(root, relative):
    st = lstat_or_none(os.path.join(root, relative))
    if st is None:
        raise Refusal(f"the bundle has no {relative} directory")
    if stat.S_ISLNK(st.st_mode):
        raise Refusal(f"{relative} in the bundle is a symbolic link; it must be a real directory")
    if not stat.S_ISDIR(st.st_mode):
        raise Refusal(f"{relative} in the bundle is not a directory")


def read_info_plist(root):
    require_directory(root, "Contents")
    path = os.path.join(root, "Contents", "Info.plist")
    st = lstat_or_none(path)
    if st is None:
        raise Refusal("the bundle has no Contents/Info.plist")
    if not stat.S_ISREG(st.st_mode):
        raise Refusal("Contents/Info.plist in the bundle is not a regular file")
    try:
        with open(path, "rb") as f:
            info = plistlib.load(f)  # XML or binary, told apart by the file's header
    except Exception as e:  # plistlib raises several kinds for damaged input
        raise Refusal(f"Contents/Info.plist is not a readable property list ({type(e).__name__}: {e})")
    if not isinstance(info, dict):
        raise Refusal("Contents/Info.plist does not hold a dictionary at its top level")
    return info


def check_executable(root, info):
    name = info.get("CFBundleExecutable")
    if name is None:
        raise Refusal("Contents/Info.plist has no CFBundleExecutable")
    if not isinstance(name, str) or not name:
        raise Refusal("CFBundleExecutable in Contents/Info.plist must be a non-empty string")
    if "/" in name or "\0" in name or name in (".", ".."):
        raise Refusal(f"CFBundleExecutable {name!r} must be a plain file name inside Contents/MacOS")
    require_directory(root, os.path.join("Contents", "MacOS"))
    relative = f"Contents/MacOS/{name}"
    st = lstat_or_none(os.path.join(root, "Contents", "MacOS", name))
    if st is None:
        raise Refusal(f"CFBundleExecutable names {name!r}, but the bundle has no {relative}")
    if stat.S_ISLNK(st.st_mode):
        raise Refusal(f"{relative} is a symbolic link; the executable must be a regular file in the bundle")
    if not stat.S_ISREG(st.st_mode):
        raise Refusal(f"{relative} is not a regular file")
    # The installed bundle belongs to whoever installs it, so it is the owner's execute bit that counts.
    if not st.st_mode & stat.S_IXUSR:
        raise Refusal(f"{relative} is not executable (mode {stat.S_IMODE(st.st_mode):o})")


def check_contents(root):
    """Only what the client's unpacker accepts: directories, regular files, and symbolic links that stay
    inside the bundle."""
    for directory, dirs, files in os.walk(root):
        for entry in dirs + files:
            path = os.path.join(directory, entry)
            relative = os.path.relpath(path, root)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                target = os.readlink(path)
                if os.path.isabs(target) or not is_within(os.path.realpath(path), root):
                    raise Refusal(f"{relative} in the bundle is a symbolic link to {target!r}, outside the bundle")
            elif not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                raise Refusal(f"{relative} in the bundle is neither a file, a directory nor a symbolic link")


def check_phased_days(days):
    if days and not (re.fullmatch(r"(?:0|[1-9][0-9]*)(?:\.[0-9]+)?", days) and float(days) > 0):
        raise Refusal(f"--phased-days {days!r} must be a number of days greater than 0 (such as 7 or 1.5)")


def phased_days_value(days):
    return int(days) if re.fullmatch(r"[0-9]+", days) else float(days)


def check(bundle, version, base_url, out, phased_days):
    check_version(version)
    check_base_url(base_url)
    check_phased_days(phased_days)
    if not os.path.isdir(bundle):
        raise Refusal(f"the bundle {bundle!r} is not a directory")
    root = os.path.realpath(bundle)
    if not os.path.basename(root):
        raise Refusal(f"the bundle {bundle!r} has no name of its own")
    if is_within(os.path.realpath(out), root):
        raise Refusal(f"--out {out!r} lies inside the bundle")
    info = read_info_plist(root)
    check_executable(root, info)
    short_version = info.get("CFBundleShortVersionString")
    if not isinstance(short_version, str):
        raise Refusal("Contents/Info.plist has no CFBundleShortVersionString string")
    if short_version != version:
        raise Refusal(f"the bundle's CFBundleShortVersionString is {short_version!r}, but --version is {version!r}")
    check_contents(root)


def pack(bundle, archive):
    root = os.path.realpath(bundle)
    top = os.path.basename(root)

    def anonymous(member):
        # Owner and group are not part of what gets installed; keep this machine's names out of the archive.
        member.uid = member.gid = 0
        member.uname = member.gname = ""
        member.mtime = int(member.mtime)
        member.mode &= 0o777
        return member

    with open(archive, "wb") as raw:
        # No file name or time in the gzip header: the same bundle packs to the same bytes.
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as compressed:
            with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as tar:
                tar.add(root, arcname=top, recursive=True, filter=anonymous)

    # The client drops the first component of every path, so anything beside the bundle would be merged into it.
    with tarfile.open(archive, "r:gz") as tar:
        members = tar.getmembers()
    if not members or members[0].name != top or not members[0].isdir():
        raise Refusal(f"the archive does not start with the bundle directory {top!r}")
    strays = [m.name for m in members if m.name.split("/", 1)[0] != top]
    if strays:
        raise Refusal(f"the archive holds entries outside {top!r}: {strays[:3]}")


def signature_text(signature_file):
    with open(signature_file, "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")


def previous(source, scratch, version):
    """An earlier release, given as its bundle or its archive: prints its version and the bundle folder
    (an archive is unpacked into `scratch` first)."""
    if os.path.isdir(source):
        root = os.path.realpath(source)
    elif os.path.isfile(source):
        root = unpack_previous(source, scratch)
    else:
        raise Refusal(f"--previous {source!r} is neither a bundle folder nor an archive")
    from_version = read_info_plist(root).get("CFBundleShortVersionString")
    if not isinstance(from_version, str) or not SEMVER.fullmatch(from_version):
        raise Refusal(f"--previous {source!r} has no Semantic Version as its CFBundleShortVersionString")
    if from_version == version:
        raise Refusal(f"--previous {source!r} is version {version} itself")
    check_contents(root)
    print(from_version)
    print(root)


def unpack_previous(archive, scratch):
    """The bundle of an archive as this script writes it: one top-level folder, only folders, files and
    links that stay inside it."""
    try:
        tar = tarfile.open(archive, "r:*")
    except (tarfile.TarError, OSError) as e:
        raise Refusal(f"--previous {archive!r} is not a readable archive ({e})")
    with tar:
        members = tar.getmembers()
        tops = {m.name.split("/", 1)[0] for m in members}
        if len(tops) != 1:
            raise Refusal(f"--previous {archive!r} does not hold exactly one top-level folder")
        top = tops.pop()
        dest = os.path.join(scratch, "bundle")
        os.makedirs(dest)
        for m in members:
            if m.name.startswith("/") or ".." in m.name.split("/"):
                raise Refusal(f"--previous {archive!r} holds the entry {m.name!r}, outside its folder")
            parts = [p for p in m.name.split("/")[1:] if p not in ("", ".")]
            if not parts:
                continue
            target = os.path.join(dest, *parts)
            if m.isdir():
                os.makedirs(target, exist_ok=True)
            elif m.isfile():
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with tar.extractfile(m) as data, open(target, "wb") as f:
                    shutil.copyfileobj(data, f)
            elif m.issym():
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.symlink(m.linkname, target)
            else:
                raise Refusal(f"--previous {archive!r} holds {m.name!r}, neither a folder, a file nor a link")
            if not m.issym():
                os.chmod(target, m.mode & 0o777)
                os.utime(target, (m.mtime, m.mtime))
        for m in members:  # folder times once their contents are in
            parts = [p for p in m.name.split("/")[1:] if p not in ("", ".")]
            if m.isdir() and parts:
                os.utime(os.path.join(dest, *parts), (m.mtime, m.mtime))
    if top in ("", ".", ".."):
        raise Refusal(f"--previous {archive!r} has no bundle folder")
    return dest


def manifest(path, version, notes, url, archive_file, signature_file, phased_days, *patches):
    # "size" bounds the download in the versions that read it; the ones before it read "url" and "signature".
    entry = {"url": url, "signature": signature_text(signature_file), "size": os.path.getsize(archive_file)}
    if patches:
        # Read by the versions that know patches; every other version reads "url" and "signature" only.
        entry["patches"] = [
            {"from": from_version, "url": patch_url, "signature": signature_text(patch_signature),
             "size": os.path.getsize(patch_file)}
            for from_version, patch_url, patch_file, patch_signature in zip(*[iter(patches)] * 4)]
    document = {
        "version": version,
        "notes": notes,
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {"darwin-x86_64-app": entry, "darwin-x86_64": entry},
    }
    if phased_days:
        # The phase starts at pub_date: no start_date of its own.
        document["phased_release"] = {"days": phased_days_value(phased_days)}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, ensure_ascii=False, indent=2)
        f.write("\n")


commands = {"check": check, "pack": pack, "manifest": manifest, "previous": previous}
try:
    commands[sys.argv[1]](*sys.argv[2:])
except Refusal as e:
    print(f"release.sh: refusing to release: {e}", file=sys.stderr)
    sys.exit(1)
PY
}

archive_name="Korvanta-$version.app.tar.gz"
helper check "$bundle" "$version" "$base_url" "$out" "$phased_days"

# Everything is made in a scratch directory inside --out and moved into place only when complete, so a
# failed signing (a wrong password, say) leaves no archive without a signature behind.
mkdir -p "$out"
stage=""
trap '[ -z "$stage" ] || rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
stage=$(mktemp -d "$out/.release.XXXXXX")

helper pack "$bundle" "$stage/$archive_name"
minisign -S -s "$secret_key" -m "$stage/$archive_name" -x "$stage/$archive_name.minisig" \
  -t "version:$version" >/dev/null

# A patch from each earlier release, signed with the same key; the trusted comment names both versions.
patch_files=""
set --
if [ -n "$previous" ]; then
  count=0
  old_ifs=$IFS
  IFS=$nl
  for source in $previous; do
    IFS=$old_ifs
    count=$((count + 1))
    mkdir "$stage/previous-$count"
    found=$(helper previous "$source" "$stage/previous-$count" "$version")
    from_version=${found%%"$nl"*}
    from_bundle=${found#*"$nl"}
    patch_name="Korvanta-$from_version-to-$version.kvdelta"
    "$delta_tool" make --from-version "$from_version" --to-version "$version" \
      "$from_bundle" "$bundle" "$stage/$patch_name" >/dev/null
    minisign -S -s "$secret_key" -m "$stage/$patch_name" -x "$stage/$patch_name.minisig" \
      -t "version:$version${tab}from:$from_version" >/dev/null
    rm -rf "$stage/previous-$count"
    patch_files="$patch_files$patch_name$nl"
    set -- "$@" "$from_version" "$base_url/$patch_name" "$stage/$patch_name" "$stage/$patch_name.minisig"
  done
  IFS=$old_ifs
fi
helper manifest "$stage/latest.json" "$version" "$notes" "$base_url/$archive_name" "$stage/$archive_name" \
  "$stage/$archive_name.minisig" "$phased_days" "$@"

# The manifest last: whoever syncs --out never sees a manifest pointing at an archive not yet there.
mv -f "$stage/$archive_name" "$stage/$archive_name.minisig" "$out/"
if [ -n "$patch_files" ]; then
  IFS=$nl
  for name in $patch_files; do mv -f "$stage/$name" "$stage/$name.minisig" "$out/"; done
  IFS=$old_ifs
fi
mv -f "$stage/latest.json" "$out/latest.json"
echo "$out/latest.json"
