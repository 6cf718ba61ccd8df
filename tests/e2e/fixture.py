"""The update world of the end-to-end tests and the demo: a local HTTPS server (tests/support/https_server.py),
a minisign key made for the run, the program built from this tree in two versions, and the maker's release of
the newer one."""

import base64
import contextlib
import fcntl
import io
import json
import os
import plistlib
import shutil
import socket
import subprocess
import tarfile
import time
import urllib.parse

MANIFEST_PATH = "/korvanta/stable/macos/latest.json"
# Where a page finds the charting library on the server once serve_chart_library has routed it.
CHART_LIBRARY_PATH = "/lib/lightweight-charts.standalone.production.js"
# The header of a 64-bit x86 Mach-O executable: what a release of the program for macOS carries as its
# executable, which this machine cannot start.
MACH_O_PROGRAM = bytes.fromhex("cffaedfe07000001030000000200000000000000000000000000000000000000")


def processes_of(executable):
    """Process ids whose executable is exactly this file."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == executable:
                found.append(int(pid))
        except OSError:
            pass
    return found


def processes_started_from(folder):
    """Process ids whose executable or script (argument 0 or 1) lies in the folder."""
    found = []
    prefix = os.path.join(folder, "").encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")[:2]
        except OSError:
            continue
        if any(a.startswith(prefix) for a in args):
            found.append(int(pid))
    return found


def thread_names(pid):
    """The names of a process's threads (the program names the ones it starts for its flows)."""
    names = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return names
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def tree_snapshot(root):
    """Every path below root with its mode, kind and content or link target: a byte-for-byte picture."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if os.path.islink(path):
                what = ("link", os.readlink(path))
            elif os.path.isdir(path):
                what = ("dir",)
            else:
                with open(path, "rb") as f:
                    what = ("file", f.read())
            out[os.path.relpath(path, root)] = (st.st_mode,) + what
    return out


def plist_version(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f)["CFBundleShortVersionString"]


def plist_with(bundle_plist_bytes, **changes):
    info = plistlib.loads(bundle_plist_bytes)
    info.update(changes)
    return plistlib.dumps(info)


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


class Server:
    """tests/support/https_server.py, with its routes file and request log. Servers of one world share
    the certificates (and so the CA) of the first: pass that one as `certs_from`."""

    def __init__(self, source, work, name="server", certs_from=None, port=0, plain=False):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.certs = certs_from.certs if certs_from else self.dir
        self.script = os.path.join(source, "tests", "support", "https_server.py")
        self.routes_file = os.path.join(self.dir, "routes.json")
        self.log_file = os.path.join(self.dir, "requests.jsonl")
        self.routes = {}
        self.write_routes()
        open(self.log_file, "w").close()
        self.proc = None
        self.port = port
        self.plain = plain
        self.start()
        self.base = f"{'http' if plain else 'https'}://127.0.0.1:{self.port}"

    def start(self):
        """Starts serving, on the port it had before if it had one (a server that comes back)."""
        self.proc = subprocess.Popen(["/usr/bin/python3", self.script, "--dir", self.certs, "--routes",
                                      self.routes_file, "--log", self.log_file, "--port", str(self.port)]
                                     + (["--plain"] if self.plain else []), stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.port, self.ca = info["port"], info.get("ca")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def write_routes(self):
        tmp = self.routes_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.routes, f)
        os.replace(tmp, self.routes_file)

    def route(self, path, **route):
        self.routes[path] = route
        self.write_routes()

    def requests(self):
        """Every request logged so far; a line the server is still writing is left for the next read."""
        with open(self.log_file) as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]

    def reports(self):
        """What the test page reported: /report?name=...&value=<json>."""
        out = {}
        for r in self.requests():
            if r["path"].startswith("/report?"):
                q = urllib.parse.parse_qs(r["path"].split("?", 1)[1])
                out[q["name"][0]] = json.loads(q["value"][0])
        return out

    def clear_log(self):
        open(self.log_file, "w").close()

    def stop(self):
        if self.running():
            self.proc.terminate()
            self.proc.wait()
        if self.proc is not None and not self.proc.stdout.closed:
            self.proc.stdout.close()


def world_build_configuration(source, build, cmake_options=()):
    """The configure command of a world's build folder, without its servers and key: the program alone
    (Release, like the plain build, so that the compiler cache serves it from there), with its test pause
    points, short network limits, and no fetching ahead: the tests of the download after "Yes" (its progress
    window, a 404, a tampered archive, the patch's order) see it as a metered network has it; the tests of
    fetching ahead build their own version with it (fetch_ahead_test.py)."""
    return ["-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DKORVANTA_BUILD_TESTS=OFF",
            # A server that stops answering is given up on after seconds, not the product's minute.
            "-DKORVANTA_CONNECT_TIMEOUT_SECONDS=5", "-DKORVANTA_STALL_TIMEOUT_SECONDS=5",
            # Pause points, which act only when KORVANTA_PAUSE_AT names one (the privileged step's tests).
            "-DKORVANTA_TEST_HOOKS=ON", "-DKORVANTA_FETCH_AHEAD=OFF", *cmake_options]


@contextlib.contextmanager
def build_lock(build):
    """Holds the build folder's lock: one world at a time configures and builds in it."""
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, ".world-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def prepare_world_build(source, build, cmake_options=(), quiet=True):
    """Builds the program and the patch tool once in a world's build folder, with the product's servers and
    key, so that every world after it only relinks with its own."""
    out = subprocess.DEVNULL if quiet else None
    with build_lock(build):
        run("cmake", "-U", "KORVANTA_UPDATE_CHECK_*", *world_build_configuration(source, build, cmake_options),
            stdout=out)
        run("cmake", "--build", build, "--target", "bundle", "korvanta-delta", "-j2", stdout=out)


class Release:
    """Builds 0.2.1 and 0.2.2 against the server and releases 0.2.2 with tools/release.sh.

    `build` is the build folder the program is built in (work/build when not given). Several worlds may
    share one (the end-to-end tests run side by side): each build takes the folder's lock, sets this
    world's settings and relinks, since the settings are one small source of their own."""

    def __init__(self, source, work, server, notes="修复了图表缩放。", quiet=True, page_server=None, cmake_options=(),
                 build=None):
        out = subprocess.DEVNULL if quiet else None
        self.work = work
        self.source = source
        keys = os.path.join(work, "keys")
        shutil.rmtree(keys, ignore_errors=True)
        os.makedirs(keys)
        run("minisign", "-G", "-W", "-p", f"{keys}/update.pub", "-s", f"{keys}/update.key", stdout=subprocess.DEVNULL)
        with open(f"{keys}/update.pub", "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        self.build_dir = build or os.path.join(work, "build")
        self._configure = world_build_configuration(source, self.build_dir, cmake_options) + [
            f"-DKORVANTA_PAGE_URL={(page_server or server).base}/chart",
            f"-DKORVANTA_UPDATE_ENDPOINTS={server.base}{MANIFEST_PATH}",
            f"-DKORVANTA_UPDATE_PUBKEY={pubkey}",
            f"-DKORVANTA_EXTRA_CA_FILE={server.ca}"]
        self._out = out
        self.bundles = {}
        for version in ("0.2.1", "0.2.2"):
            self.bundles[version] = self.build(version)
        dist = os.path.join(work, "dist")
        shutil.rmtree(dist, ignore_errors=True)
        run(os.path.join(source, "tools", "release.sh"), "--bundle", self.bundles["0.2.2"], "--version", "0.2.2",
            "--secret-key", f"{keys}/update.key", "--base-url", f"{server.base}/dist", "--out", dist,
            "--notes", notes, stdout=subprocess.DEVNULL)
        self.notes = notes
        self.secret_key = f"{keys}/update.key"
        self.pubkey = pubkey
        self.base = server.base
        self.server = server
        self.page_server = page_server
        self.cmake_options = cmake_options
        self.quiet = quiet
        self.archive = os.path.join(dist, "Korvanta-0.2.2.app.tar.gz")
        self.manifest = os.path.join(dist, "latest.json")
        self.tampered = os.path.join(dist, "tampered.tar.gz")
        data = bytearray(open(self.archive, "rb").read())
        data[len(data) // 2] ^= 0x01
        open(self.tampered, "wb").write(bytes(data))

    @property
    def delta_tool(self):
        """The maker's patch tool, from the same tree and build folder."""
        tool = os.path.join(self.build_dir, "tools", "korvanta-delta", "korvanta-delta")
        with build_lock(self.build_dir):
            run("cmake", "--build", self.build_dir, "--target", "korvanta-delta", "-j2", stdout=self._out)
        return tool

    def _delta_release(self, previous=None):
        """The same release with a patch from 0.2.1 (the world's, or the `previous` bundle given) beside the
        archive, under /delta/; made on first use and served only by the tests that want it
        (delta_update_test, fetch_ahead_test), so every other test takes the full archive."""
        previous = previous or self.bundles["0.2.1"]
        self._deltas = getattr(self, "_deltas", {})
        if previous not in self._deltas:
            dist = os.path.join(self.work, "dist-delta" if previous == self.bundles["0.2.1"] else
                                f"dist-delta-{len(self._deltas)}")
            shutil.rmtree(dist, ignore_errors=True)
            run(os.path.join(self.source, "tools", "release.sh"), "--bundle", self.bundles["0.2.2"],
                "--version", "0.2.2", "--secret-key", self.secret_key, "--base-url", f"{self.base}/delta",
                "--out", dist, "--notes", self.notes, "--previous", previous,
                "--delta-tool", self.delta_tool, stdout=subprocess.DEVNULL)
            self._deltas[previous] = dist
        return self._deltas[previous]

    @property
    def delta_manifest(self):
        return os.path.join(self._delta_release(), "latest.json")

    @property
    def delta_archive(self):
        return os.path.join(self._delta_release(), "Korvanta-0.2.2.app.tar.gz")

    @property
    def patch(self):
        return os.path.join(self._delta_release(), "Korvanta-0.2.1-to-0.2.2.kvdelta")

    def build(self, version, name=None, options=()):
        """The program of that version built into work/v<name or version>/Korvanta.app, with more build settings
        (`options`, -D...) when given; settings not given keep the product's values. Only the settings'
        own source is compiled again; the rest of the folder serves every version."""
        target = os.path.join(self.work, f"v{name or version}", "Korvanta.app")
        shutil.rmtree(os.path.dirname(target), ignore_errors=True)
        os.makedirs(os.path.dirname(target))
        with build_lock(self.build_dir):
            # Test-only settings of an earlier build in the shared folder go back to the product's values.
            run("cmake", "-U", "KORVANTA_UPDATE_CHECK_*", *self._configure, f"-DKORVANTA_VERSION={version}",
                *options, stdout=self._out)
            run("cmake", "--build", self.build_dir, "--target", "bundle", "-j2", stdout=self._out)
            run("cp", "-a", os.path.join(self.build_dir, "Korvanta.app"), target)
        return target

    def serve_delta(self, server, previous=None):
        """The manifest with the patch from 0.2.1 (or from the `previous` bundle), and what it names."""
        dist = self._delta_release(previous)
        server.route(MANIFEST_PATH, body_file=os.path.join(dist, "latest.json"),
                     headers={"Content-Type": "application/json"})
        server.route("/delta/Korvanta-0.2.2.app.tar.gz", body_file=os.path.join(dist, "Korvanta-0.2.2.app.tar.gz"))
        server.route("/delta/Korvanta-0.2.1-to-0.2.2.kvdelta",
                     body_file=os.path.join(dist, "Korvanta-0.2.1-to-0.2.2.kvdelta"))

    def released_before_patches(self):
        """0.2.1 as it was released, before programs knew patches: built from the source tree's history
        (the parent of the commit that brought the patch format), with this world's settings. Built once,
        on first use; None when the tree has no such history (a copy without git)."""
        if getattr(self, "_released_before", None):
            return self._released_before
        added = subprocess.run(["git", "-C", self.source, "log", "--diff-filter=A", "--format=%H", "--",
                                "src/delta/patch_format.h"], capture_output=True, text=True)
        commits = added.stdout.split()
        if added.returncode != 0 or not commits:
            return None
        parent = subprocess.run(["git", "-C", self.source, "rev-parse", "--verify", "--quiet", commits[-1] + "^"],
                                capture_output=True, text=True)
        if parent.returncode != 0:
            return None
        tree = os.path.join(self.work, "before-patches", "source")
        build = os.path.join(self.work, "before-patches", "build")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        archive = subprocess.run(["git", "-C", self.source, "archive", parent.stdout.strip()], check=True,
                                 stdout=subprocess.PIPE).stdout
        run("tar", "-x", "-C", tree, input=archive)
        with open(os.path.join(self.work, "keys", "update.pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        out = subprocess.DEVNULL if self.quiet else None
        # It shares nothing with this tree's builds: built quickly (no optimisation, no debug information,
        # with clang where there is one, which compiles it in four fifths of gcc's time), through the compiler
        # cache when there is one, with paths taken relative to its folder so that the next run's copy hits
        # the same entries. And in batches of sources (a third of the time its 77 sources take one by one),
        # as this tree builds: two of its sources each define a `write_all` of their own, which one batch
        # cannot hold, so one of them is compiled alone.
        batches = os.path.join(self.work, "before-patches", "batches.cmake")
        with open(batches, "w") as f:
            f.write("cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL set_source_files_properties\n"
                    "  ${CMAKE_SOURCE_DIR}/src/system/atomic_file.cpp DIRECTORY ${CMAKE_SOURCE_DIR}/src/system\n"
                    "  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)\n")
        speed = ["-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_FLAGS_DEBUG=-O0 -g0", "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0",
                 "-DCMAKE_UNITY_BUILD=ON", f"-DCMAKE_PROJECT_INCLUDE={batches}"]
        if shutil.which("clang") and shutil.which("clang++") and not any("COMPILER=" in o for o in self.cmake_options):
            speed += ["-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++"]
        if shutil.which("ccache"):
            launcher = (f"env;CCACHE_BASEDIR={os.path.dirname(tree)};CCACHE_NOHASHDIR=true;CCACHE_NODIRECT=true;"
                        f"CCACHE_NOCPP2=true;{shutil.which('ccache')}")
            speed += [f"-DCMAKE_C_COMPILER_LAUNCHER={launcher}", f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}"]
        if shutil.which("mold"):
            speed.append("-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold")
        run("cmake", "-S", tree, "-B", build, "-DKORVANTA_BUILD_TESTS=OFF", "-DKORVANTA_VERSION=0.2.1", *speed,
            f"-DKORVANTA_PAGE_URL={(self.page_server or self.server).base}/chart",
            f"-DKORVANTA_UPDATE_ENDPOINTS={self.server.base}{MANIFEST_PATH}",
            f"-DKORVANTA_UPDATE_PUBKEY={pubkey}", f"-DKORVANTA_EXTRA_CA_FILE={self.server.ca}",
            "-DKORVANTA_CONNECT_TIMEOUT_SECONDS=5", "-DKORVANTA_STALL_TIMEOUT_SECONDS=5", *self.cmake_options,
            stdout=out)
        run("cmake", "--build", build, "--target", "bundle", "-j2", stdout=out)
        self._released_before = os.path.join(build, "Korvanta.app")
        return self._released_before

    def signed_release(self, name, entries):
        """A release of 0.2.2 made by hand from tar entries (name, bytes or None for a folder, mode), signed
        with the maker's key: for archives the release tooling would refuse to make. Returns the manifest's
        path; the archive is served under /dist/<name>.tar.gz."""
        dist = os.path.join(self.work, "broken", name)
        shutil.rmtree(dist, ignore_errors=True)
        os.makedirs(dist)
        archive = os.path.join(dist, f"{name}.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            for path, data, mode in entries:
                info = tarfile.TarInfo(path)
                info.mode = mode
                if data is None:
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                else:
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
        run("minisign", "-S", "-s", self.secret_key, "-m", archive, "-t", "version:0.2.2", stdout=subprocess.DEVNULL)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        entry = {"url": f"{self.base}/dist/{name}.tar.gz", "signature": signature}
        manifest = os.path.join(dist, "latest.json")
        with open(manifest, "w") as f:
            json.dump({"version": "0.2.2", "notes": "修复了图表缩放。",
                       "platforms": {"darwin-x86_64-app": entry, "darwin-x86_64": entry}}, f, ensure_ascii=False)
        self.broken = getattr(self, "broken", {})
        self.broken[name] = archive
        return manifest

    def release_variant(self, name, executable_bytes):
        """0.2.2 released with the maker's tooling, but with another executable in place of the program's
        (one that fails in some way). Returns the manifest's path; the archive is served by the manifest's
        address under /variants/<name>/."""
        base = os.path.join(self.work, "variants", name)
        shutil.rmtree(base, ignore_errors=True)
        bundle = os.path.join(base, "Korvanta.app")
        shutil.copytree(self.bundles["0.2.2"], bundle, symlinks=True)
        executable = os.path.join(bundle, "Contents", "MacOS", "korvanta")
        with open(executable, "wb") as f:
            f.write(executable_bytes)
        os.chmod(executable, 0o755)
        dist = os.path.join(base, "dist")
        run(os.path.join(self.source, "tools", "release.sh"), "--bundle", bundle, "--version", "0.2.2",
            "--secret-key", self.secret_key, "--base-url", f"{self.base}/variants/{name}", "--out", dist,
            "--notes", "修复了图表缩放。", stdout=subprocess.DEVNULL)
        self.variants = getattr(self, "variants", {})
        self.variants[name] = os.path.join(dist, "Korvanta-0.2.2.app.tar.gz")
        return os.path.join(dist, "latest.json")

    def bundle_entries(self, version="0.2.2", top="Korvanta.app"):
        """The entries of a real bundle of that version, as signed_release takes them."""
        bundle = self.bundles[version]
        entries = [(top, None, 0o755)]
        for folder, dirs, files in os.walk(bundle):
            rel = os.path.relpath(folder, bundle)
            for d in sorted(dirs):
                entries.append((os.path.normpath(os.path.join(top, rel, d)), None, 0o755))
            for name in sorted(files):
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    entries.append((os.path.normpath(os.path.join(top, rel, name)), f.read(),
                                    os.stat(path).st_mode & 0o777))
        return entries

    def serve(self, server, page, page_server=None):
        """The routes of a world where 0.2.2 is out; the page on its own server when there is one."""
        pages = page_server or server
        server.routes = {}
        pages.routes = {}
        pages.route("/chart", body_file=page, headers={"Content-Type": "text/html; charset=utf-8"})
        pages.route("/report", status=204)
        server.route(MANIFEST_PATH, body_file=self.manifest, headers={"Content-Type": "application/json"})
        server.route("/dist/Korvanta-0.2.2.app.tar.gz", body_file=self.archive)


def serve_chart_library(server, source, dest):
    """Fetches the charting library into `dest` (scripts/fetch-chart-library.sh: at once when it is already
    there) and serves it at CHART_LIBRARY_PATH, where a page loads it with
    <script src="/lib/lightweight-charts.standalone.production.js">. Call it after Release.serve, which
    replaces every route."""
    script = os.path.join(source, "scripts", "fetch-chart-library.sh")
    path = subprocess.run(["bash", script, dest], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    server.route(CHART_LIBRARY_PATH, body_file=path, headers={"Content-Type": "text/javascript; charset=utf-8"})
    return path


class Proxy:
    """Debian's tinyproxy on 127.0.0.1, from a configuration in a scratch folder: it keeps the user that
    started it (root in CI) and logs every tunnel it is asked for. With `basic_auth` (user, password) it
    answers 407 to a request without them."""

    def __init__(self, work, name="proxy", basic_auth=None):
        self.dir = os.path.join(work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "tinyproxy.log")
        self.proc = None
        for _ in range(5):  # the port may be taken between choosing and binding it
            self.port = _free_port()
            config = os.path.join(self.dir, "tinyproxy.conf")
            with open(config, "w") as f:
                f.write(f'Port {self.port}\nListen 127.0.0.1\nTimeout 600\nLogFile "{self.log}"\nLogLevel Connect\n'
                        "MaxClients 64\nAllow 127.0.0.1\nDisableViaHeader Yes\n")
                if basic_auth:
                    f.write(f"BasicAuth {basic_auth[0]} {basic_auth[1]}\n")
            proc = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            deadline = time.time() + 60
            while time.time() < deadline and proc.poll() is None and not _accepts(self.port):
                time.sleep(0.05)
            if proc.poll() is None and _accepts(self.port):
                self.proc = proc
                break
            proc.kill()
            proc.wait()
        if self.proc is None:
            raise RuntimeError("tinyproxy did not start")
        self.url = f"http://127.0.0.1:{self.port}"

    def connects(self):
        """host:port of every tunnel asked for, in order."""
        out = []
        with open(self.log, errors="replace") as f:
            for line in f:
                if "): CONNECT " in line:
                    out.append(line.split("): CONNECT ", 1)[1].split()[0])
        return out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0
