"""Update payloads for the update benchmarks: an application bundle made of files of this system, so that
it compresses like a real application (shared libraries from /usr/lib and small resource files such as
icons from /usr/share/icons), its gzip tar, a minisign key made at run time and the signature.

The choice of files is deterministic: candidates are ordered by a hash of their path (a spread over the
whole of /usr/lib rather than its first letters) and taken in that order until the size is reached. The
generated inputs are cached under bench/build/payload/ and made again only when what they are made from
changes.

    SIZES["full"]   about 160 MB in about 6,000 files, a gzip tar of about 60 MB
    SIZES["quick"]  a few MB, for --quick
"""

import base64
import gzip
import hashlib
import json
import os
import plistlib
import shutil
import stat
import subprocess
import tarfile

import harness

CACHE_DIR = os.path.join(harness.BUILD_DIR, "payload")
LIBRARY_ROOTS = ["/usr/lib"]
RESOURCE_ROOTS = ["/usr/share/icons"]
MAX_LIBRARY_BYTES = 16 << 20  # a real application ships no 100 MB engine inside its resources
MAX_RESOURCE_BYTES = 256 << 10
# Library bytes to take, and how many small resource files.
SIZES = {
    "full": {"library_bytes": 150 * 1000 * 1000, "resource_files": 5480},
    "quick": {"library_bytes": 3 * 1000 * 1000, "resource_files": 300},
}
# The gzip level of the benchmark's own archives: gzip's and tar's default. (tools/release.sh packs at 9;
# unpacking costs the same.)
GZIP_LEVEL = 6
BUNDLE = "Korvanta.app"
EXECUTABLE = "korvanta"
# The folder beside the bundle where update_with_tools.sh works, and leaves the old bundle.
TOOLS_WORK_FOLDER = ".korvanta-update"
# Bump when the layout or the packing changes, so that cached archives are made again.
FORMAT = 1


def _is_library(name):
    return name.endswith(".so") or ".so." in name


def _candidates(roots, accept, max_bytes):
    """Regular files (no links) under `roots` that `accept` takes, one per inode, as (hash, path, size)."""
    found, inodes = [], set()
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in files:
                path = os.path.join(folder, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if not stat.S_ISREG(st.st_mode) or not accept(name) or st.st_size == 0 or st.st_size > max_bytes:
                    continue
                if (st.st_dev, st.st_ino) in inodes or not os.access(path, os.R_OK):
                    continue
                inodes.add((st.st_dev, st.st_ino))
                found.append((hashlib.sha256(path.encode()).hexdigest(), path, st.st_size))
    found.sort()
    return found


def select_files(library_bytes, resource_files):
    """The payload: [(source path, path inside Contents/Resources, size)], libraries under lib/ and
    resources under icons/, with their folders as on the system."""
    chosen = []
    total = 0
    for _, path, size in _candidates(LIBRARY_ROOTS, _is_library, MAX_LIBRARY_BYTES):
        if total >= library_bytes:
            break
        chosen.append((path, os.path.join("lib", os.path.relpath(path, "/usr/lib")), size))
        total += size
    resources = _candidates(RESOURCE_ROOTS, lambda name: True, MAX_RESOURCE_BYTES)[:resource_files]
    for _, path, size in resources:
        chosen.append((path, os.path.join("icons", os.path.relpath(path, "/usr/share/icons")), size))
    if total < library_bytes * 0.9 or len(resources) < resource_files * 0.9:
        raise harness.BenchmarkError(f"this system has too few files for the payload: {total} library bytes "
                                     f"of {library_bytes}, {len(resources)} resource files of {resource_files}")
    return sorted(chosen, key=lambda item: item[1])


def info_plist(version, executable=EXECUTABLE):
    return plistlib.dumps({"CFBundleExecutable": executable, "CFBundleIdentifier": "com.brevmarkapp.korvanta",
                           "CFBundleName": "Korvanta", "CFBundlePackageType": "APPL",
                           "CFBundleShortVersionString": version, "CFBundleVersion": version})


def _copy(source, target, mode):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, mode)


def materialize(bundle, app, files, copies=1):
    """Writes a bundle: `app` gives its Contents/Info.plist, Contents/MacOS/<executable> and any other
    files ({path inside the bundle: source file}), and Contents/Resources gets the payload `files`
    (`copies` times, under copy-N/ when more than one). A bundle already there is replaced."""
    shutil.rmtree(bundle, ignore_errors=True)
    for relative, source in sorted(app.items()):
        mode = 0o755 if relative.startswith("Contents/MacOS/") else 0o644
        _copy(source, os.path.join(bundle, relative), mode)
    for copy in range(copies):
        resources = os.path.join(bundle, "Contents", "Resources", *([f"copy-{copy}"] if copies > 1 else []))
        for source, relative, _ in files:
            _copy(source, os.path.join(resources, relative), 0o644)


def _entries(app, files, copies):
    """Every entry of the bundle's archive, in order, folders before what they hold: (path, source or None)."""
    items = dict(app)
    for copy in range(copies):
        prefix = os.path.join("Contents", "Resources", *([f"copy-{copy}"] if copies > 1 else []))
        for source, relative, _ in files:
            items[os.path.join(prefix, relative)] = source
    folders = {""}
    for path in items:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    ordered = sorted([(f, None) for f in folders] + list(items.items()), key=lambda e: e[0].split("/") if e[0] else [])
    return [(os.path.join(BUNDLE, path) if path else BUNDLE, source) for path, source in ordered]


def pack(archive, app, files, copies=1):
    """A gzip tar of the bundle that `materialize` would write, with the bundle as its one top-level
    folder, read straight from the source files (nothing is written but the archive). Laid out as
    tools/release.sh lays it out: pax format, no owner names, owner 0, no name or time in the gzip header."""
    partial = archive + ".partial"
    with open(partial, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=GZIP_LEVEL) as compressed:
            with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as tar:
                for path, source in _entries(app, files, copies):
                    info = tarfile.TarInfo(path)
                    info.mtime = 1700000000
                    info.uid = info.gid = 0
                    if source is None:
                        info.type = tarfile.DIRTYPE
                        info.mode = 0o755
                        tar.addfile(info)
                        continue
                    info.size = os.path.getsize(source)
                    info.mode = 0o755 if path.startswith(f"{BUNDLE}/Contents/MacOS/") else 0o644
                    with open(source, "rb") as f:
                        tar.addfile(info, f)
    os.replace(partial, archive)


def bundle_version(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f).get("CFBundleShortVersionString")


class Installed:
    """The installed copy of the old bundle that each run replaces, made anew before every run."""

    def __init__(self, work):
        self.apps_dir = os.path.join(work, "Applications")
        self.bundle = os.path.join(self.apps_dir, BUNDLE)
        self.executable = os.path.join(self.bundle, "Contents", "MacOS", EXECUTABLE)
        self.tmp = os.path.join(work, "tmp")

    def reset(self, app, files, copies):
        for path in (self.apps_dir, self.tmp):
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        materialize(self.bundle, app, files, copies)
        os.sync()  # its writing is not left to the run that follows

    def check_replaced(self, files, copies, version):
        """The new bundle is complete at the install location and nothing else is left beside it."""
        if bundle_version(self.bundle) != version:
            raise harness.BenchmarkError(f"{self.bundle} is not version {version} after the update")
        _, relative, size = files[-1]
        last = os.path.join(self.bundle, "Contents", "Resources", *([f"copy-{copies - 1}"] if copies > 1 else []),
                            relative)
        if not os.path.isfile(last) or os.path.getsize(last) != size:
            raise harness.BenchmarkError(f"{last} is incomplete after the update")
        if os.listdir(self.apps_dir) != [BUNDLE]:
            raise harness.BenchmarkError(f"left beside the bundle: {os.listdir(self.apps_dir)}")

    def remove_tools_leftover(self):
        """Removes the folder that update_with_tools.sh leaves beside the bundle, with the old bundle in it."""
        shutil.rmtree(os.path.join(self.apps_dir, TOOLS_WORK_FOLDER), ignore_errors=True)

    def env(self):
        return {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "TMPDIR": self.tmp, "HOME": self.tmp}


# --- Keys and signatures --------------------------------------------------------------------------------

def keys():
    """A minisign key pair without a password, made once (minisign -G -W) and kept in the cache:
    (public key file, secret key file, base64 of the public key file as the product holds it)."""
    folder = os.path.join(CACHE_DIR, "keys")
    public, secret = os.path.join(folder, "update.pub"), os.path.join(folder, "update.key")
    if not (os.path.exists(public) and os.path.exists(secret)):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
    with open(public, "rb") as f:
        return public, secret, base64.b64encode(f.read()).decode()


def sign(archive, secret, version):
    """Writes <archive>.minisig (trusted comment version:<version>); returns the signature file's base64."""
    subprocess.run(["minisign", "-S", "-s", secret, "-m", archive, "-x", archive + ".minisig",
                    "-t", f"version:{version}"], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(archive + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def manifest(path, version, url, signature):
    """The update manifest in the per-platform form that tools/release.sh writes."""
    entry = {"url": url, "signature": signature}
    with open(path, "w") as f:
        json.dump({"version": version, "notes": "Benchmark payload.", "pub_date": "2024-01-01T00:00:00Z",
                   "platforms": {"darwin-x86_64-app": entry, "darwin-x86_64": entry}}, f)


def stamp_of(*parts):
    """A digest of what an input is made from (file lists, file contents, settings)."""
    digest = hashlib.sha256(str(FORMAT).encode())
    for part in parts:
        if isinstance(part, str) and os.path.isfile(part):
            with open(part, "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
        else:
            digest.update(json.dumps(part, sort_keys=True).encode())
    return digest.hexdigest()


def cached(folder, stamp, make, outputs):
    """Runs `make()` unless `folder` holds every one of `outputs` made from the same `stamp`."""
    stamp_file = os.path.join(folder, "stamp")
    if all(os.path.exists(os.path.join(folder, o)) for o in outputs) and os.path.exists(stamp_file):
        with open(stamp_file) as f:
            if f.read() == stamp:
                return False
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    make()
    with open(stamp_file, "w") as f:
        f.write(stamp)
    return True


def describe(files, copies=1):
    return f"{sum(s for _, _, s in files) * copies / 1e6:.0f} MB in {len(files) * copies} files"
