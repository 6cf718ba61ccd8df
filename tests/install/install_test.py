#!/usr/bin/python3
"""The desktop install: `cmake --install` of this build into scratch prefixes.

Each install is checked as a desktop and the updater would see it: the desktop entry passes
desktop-file-validate and its Exec names the installed executable by its real path (no symbolic link
anywhere, or the program cannot update itself); the icons are PNGs of their theme size; the bundle is the
built one, a valid bundle, in a folder of its own, and nothing is writable by anyone but its owner. Under
Xvfb the entry is found by its id and launched through GLib as a launcher does, the icon is found through
GTK's icon theme, and the window's class is compared with StartupWMClass. A per-user install made by an
unprivileged user is updated by that user with no administrator prompt.

    install_test.py --build <build dir> --source <tree> --identifier <id> --install-driver <program>
"""

import argparse
import base64
import os
import plistlib
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

# The end-to-end tests' helpers for processes and waiting, and the tests' own desktop.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "support"))
from desktop_session import SessionBus, Xvfb  # noqa: E402
from prerequisite import require  # noqa: E402
from fixture import processes_of, run  # noqa: E402
from world import wait_until  # noqa: E402

ARGS = None
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
BUNDLE = "lib/korvanta/Korvanta.app"
EXECUTABLE = BUNDLE + "/Contents/MacOS/korvanta"
TEST_USER = "korvanta-tester"


# --- The Desktop Entry format, read as launchers read it ---------------------------------------------

RESERVED = set(" \t\n\"'\\><~|&;$*?#`()")


def read_entry(path):
    """The [Desktop Entry] group's keys and raw values."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                group = line.strip("[]")
                continue
            if group == "Desktop Entry":
                key, _, value = line.partition("=")
                keys[key] = value
    return keys


def unescape_string(value):
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1]))
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def exec_arguments(value):
    """The argument vector an Exec value stands for; ValueError where it breaks the quoting rules."""
    line = unescape_string(value)
    args, current, i = [], None, 0
    while i < len(line):
        c = line[i]
        if c == " ":
            if current is not None:
                args.append(current)
            current, i = None, i + 1
            continue
        current = current or ""
        if c == '"':
            i += 1
            while True:
                if i >= len(line):
                    raise ValueError("unterminated quote")
                if line[i] == '"':
                    break
                if line[i] == "\\":
                    if i + 1 >= len(line) or line[i + 1] not in '"`$\\':
                        raise ValueError("a lone backslash inside quotes")
                    current += line[i + 1]
                    i += 2
                else:
                    current += line[i]
                    i += 1
            i += 1
        elif c in RESERVED:
            raise ValueError(f"reserved character {c!r} outside quotes")
        else:
            current += c
            i += 1
    if current is not None:
        args.append(current)
    out = []
    for a in args:
        if "%" in a.replace("%%", ""):
            raise ValueError(f"a field code in {a!r}")
        out.append(a.replace("%%", "%"))
    return out


def load_plist(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def png_header(path):
    """(width, height, bit depth, colour type) from a PNG's signature and IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, depth, colour


def tree(root):
    """Relative path -> (kind, mode bits that say who may run it, bytes) for every path below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if os.path.islink(path):
                out[os.path.relpath(path, root)] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[os.path.relpath(path, root)] = ("dir",)
            else:
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = ("file", bool(st.st_mode & 0o111), f.read())
    return out


SAVED_MANIFEST = None


def setUpModule():
    # Each install here rewrites the build's list of installed files; the list of a real install made
    # from this build is put back afterwards.
    global SAVED_MANIFEST
    try:
        SAVED_MANIFEST = read_bytes(os.path.join(ARGS.build, "install_manifest.txt"))
    except FileNotFoundError:
        SAVED_MANIFEST = None


def tearDownModule():
    manifest = os.path.join(ARGS.build, "install_manifest.txt")
    if SAVED_MANIFEST is None:
        if os.path.exists(manifest):
            os.remove(manifest)
    else:
        with open(manifest, "wb") as f:
            f.write(SAVED_MANIFEST)


class DesktopInstall(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="korvanta-desktop-install-")
        os.chmod(self.scratch, 0o755)
        self.real_scratch = os.path.realpath(self.scratch)
        self.actions = os.path.join(self.scratch, "polkit-1/actions")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def install(self, prefix, destdir=None, home=None):
        """cmake --install with a loose umask (the install must set its modes itself); its output. A
        system-wide install's polkit action goes to the scratch folder's actions folder, not the machine's."""
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        env["KORVANTA_POLKIT_ACTIONS_DIR"] = self.actions
        if home:
            env["HOME"] = home
        result = subprocess.run(["cmake", "--install", ARGS.build, "--prefix", prefix], env=env,
                                capture_output=True, text=True, preexec_fn=lambda: os.umask(0o002))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout + result.stderr

    def check_install(self, prefix, executable, destdir="", launchable=True):
        """The install at `prefix` (staged below `destdir`), whose entry's Exec must name `executable`."""
        root = destdir + prefix
        entry_path = os.path.join(root, "share/applications", ARGS.identifier + ".desktop")
        validate = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
        self.assertEqual((validate.returncode, validate.stdout + validate.stderr), (0, ""))

        entry = read_entry(entry_path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Orbelune")
        self.assertEqual(entry["Icon"], ARGS.identifier)
        self.assertEqual(entry["StartupWMClass"], "korvanta")
        self.assertEqual(entry.get("Terminal"), "false")
        self.assertEqual(exec_arguments(entry["Exec"]), [executable])
        self.assertTrue(os.path.isabs(executable))
        self.assertEqual(os.path.realpath(executable), executable, "a symbolic link in Exec's path")
        if not destdir and launchable:
            # GLib, which GNOME's and other launchers are built on, takes the entry and reads Exec the same.
            app = Gio.DesktopAppInfo.new_from_filename(entry_path)
            self.assertIsNotNone(app, "GLib refuses the entry")
            self.assertEqual(GLib.shell_parse_argv(app.get_commandline())[1], [executable])

        # The file Exec names is the built executable, and the bundle around it the built bundle.
        installed_bundle = os.path.join(root, BUNDLE)
        self.assertEqual(tree(installed_bundle), tree(os.path.join(ARGS.build, "Korvanta.app")))
        info = load_plist(os.path.join(installed_bundle, "Contents/Info.plist"))
        self.assertEqual(info["CFBundleIdentifier"], ARGS.identifier)
        program = os.path.join(installed_bundle, "Contents/MacOS", info["CFBundleExecutable"])
        self.assertTrue(os.path.isfile(program) and os.access(program, os.X_OK))
        if not destdir:
            self.assertTrue(os.path.samefile(program, executable))
        self.assertTrue(executable.endswith("/Korvanta.app/Contents/MacOS/" + info["CFBundleExecutable"]))
        # The updater works beside the bundle and replaces it there: the folder holds nothing else.
        self.assertEqual(os.listdir(os.path.dirname(installed_bundle)), ["Korvanta.app"])

        for size in ICON_SIZES:
            icon = os.path.join(root, f"share/icons/hicolor/{size}x{size}/apps/{ARGS.identifier}.png")
            with self.subTest(icon=size):
                self.assertEqual(png_header(icon), (size, size, 8, 6))  # 8-bit RGBA

        # Everything installed is listed for removal where it is meant to be (without DESTDIR), and none of
        # it, nor any folder the install made, is writable but by its owner.
        with open(os.path.join(ARGS.build, "install_manifest.txt")) as f:
            listed = {line.strip() for line in f if line.strip()}
        self.assertIn(os.path.join(prefix, "share/applications", ARGS.identifier + ".desktop"), listed)
        self.assertIn(os.path.join(prefix, EXECUTABLE), listed)
        for path in listed:
            while len(path) > len(prefix):
                self.assertEqual(os.lstat(destdir + path).st_mode & 0o022, 0, destdir + path)
                path = os.path.dirname(path)

    def test_prefixes(self):
        s, real = self.scratch, self.real_scratch
        os.makedirs(f"{s}/real home")
        os.symlink("real home", f"{s}/home link")
        odd = "it's $HOME (x) \"q\" `t` ü"
        cases = [
            # (what, prefix, DESTDIR, the path Exec must name)
            ("a plain prefix", f"{s}/plain", "", f"{real}/plain/{EXECUTABLE}"),
            ("a prefix reached through a symbolic link", f"{s}/home link/.local", "",
             f"{real}/real home/.local/{EXECUTABLE}"),
            ("reserved characters in the path", f"{s}/{odd}", "", f"{real}/{odd}/{EXECUTABLE}"),
            ("a staged install", "/usr/local", f"{s}/stage", os.path.realpath("/usr/local") + "/" + EXECUTABLE),
            ("installed again over the first", f"{s}/plain", "", f"{real}/plain/{EXECUTABLE}"),
        ]
        for what, prefix, destdir, executable in cases:
            with self.subTest(what):
                self.install(prefix, destdir)
                self.check_install(prefix, executable, destdir)

    def test_a_system_wide_install_names_the_product_in_the_administrator_prompt(self):
        action_file = f"{self.actions}/{ARGS.identifier}.install-update.policy"
        home = f"{self.scratch}/home"
        os.makedirs(home)
        # A per-user install needs no prompt and writes nothing outside its prefix.
        self.install(f"{home}/.local", home=home)
        self.assertFalse(os.path.exists(action_file))
        for what, prefix, destdir in [("installed", f"{self.scratch}/opt", ""),
                                      ("staged for a package", "/usr", f"{self.scratch}/stage")]:
            with self.subTest(what):
                self.install(prefix, destdir, home=home)
                path = destdir + action_file
                # Named where it will be, on the machine the package is for, as the desktop entry names it.
                executable = os.path.realpath(prefix) + "/" + EXECUTABLE
                action = ET.parse(path).getroot().find("action")
                self.assertEqual(action.get("id"), ARGS.identifier + ".install-update")
                annotations = {a.get("key"): a.text for a in action.findall("annotate")}
                self.assertEqual(annotations["org.freedesktop.policykit.exec.path"], executable)
                self.assertEqual(action.find("defaults/allow_active").text, "auth_admin")
                self.assertIn("Orbelune", action.find("message").text)
                self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o644")
                # The first argument the action allows is the one that starts the program as its privileged
                # step (which takes nothing more).
                argv1 = annotations["org.freedesktop.policykit.exec.argv1"]
                step = subprocess.run([destdir + prefix + "/" + EXECUTABLE, argv1, "--more"],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                self.assertEqual(step.returncode, 2, step.stdout + step.stderr)
                self.assertIn("refused", step.stdout)
        if os.path.exists(self.actions):
            shutil.rmtree(self.actions)

    def test_a_percent_sign_in_the_path_is_written_as_the_format_says_and_warned_about(self):
        # GLib looks for the program before it turns %% into %, so launchers built on it cannot use such an
        # entry, however it is written; the install says so.
        output = self.install(f"{self.scratch}/50%")
        self.assertIn("percent sign", output)
        self.check_install(f"{self.scratch}/50%", f"{self.real_scratch}/50%/{EXECUTABLE}", launchable=False)

    def test_a_launcher_finds_the_entry_and_icon_and_the_window_has_the_entry_class(self):
        # A prefix with reserved characters reached through a link.
        os.makedirs(f"{self.scratch}/real $dir (1)")
        os.symlink("real $dir (1)", f"{self.scratch}/the link")
        prefix = f"{self.scratch}/the link/.local"
        self.install(prefix)
        executable = f"{self.real_scratch}/real $dir (1)/.local/{EXECUTABLE}"
        entry = read_entry(os.path.join(prefix, "share/applications", ARGS.identifier + ".desktop"))
        home = os.path.join(self.scratch, "home")
        os.makedirs(home)
        screen = Xvfb()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": screen.display, "HOME": home,
               "XDG_DATA_HOME": os.path.join(prefix, "share"), "XDG_DATA_DIRS": "/usr/share",
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "NO_AT_BRIDGE": "1"}
        # A session of its own, with the accessibility bus already up as on a desktop: without one the
        # launcher and the program would autolaunch a bus through the display (which outlives the test), and
        # the program would start the accessibility bus on it inside its own start-up, before its window.
        bus = SessionBus(env, accessibility=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        launcher = """
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk
name, sizes = sys.argv[1], sys.argv[2:]
theme = Gtk.IconTheme.get_default()
for size in sizes:
    icon = theme.lookup_icon(name, int(size), 0)
    print("icon", size, icon.get_filename() if icon else None)
app = Gio.DesktopAppInfo.new(name + ".desktop")
print("found", app is not None)
if app is not None:
    print("launched", app.launch([], None))
"""
        try:
            # Into a file: the launched program inherits the launcher's output and outlives it.
            report = os.path.join(self.scratch, "launcher.txt")
            with open(report, "w") as f:
                subprocess.run(["/usr/bin/python3", "-c", launcher, ARGS.identifier, *map(str, ICON_SIZES)],
                               env=env, stdout=f, stderr=subprocess.STDOUT, timeout=300)
            with open(report) as f:
                said = f.read()
            lines = said.splitlines()
            for size in ICON_SIZES:
                self.assertIn(f"icon {size} {prefix}/share/icons/hicolor/{size}x{size}/apps/{ARGS.identifier}.png",
                              lines, said)
            self.assertIn("found True", lines, said)
            self.assertIn("launched True", lines, said)

            pid = wait_until(lambda: processes_of(executable))
            self.assertTrue(pid, "the program did not start")
            pid = pid[0]
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[0].decode(), executable)

            def shown_windows():
                if not processes_of(executable):
                    with open(report) as f:
                        self.fail("the program ended without showing a window; the launcher and the program "
                                  "said:\n" + f.read() + "\n" + screen.state())
                return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=env,
                                      capture_output=True, text=True).stdout.split()

            windows = wait_until(shown_windows)
            self.assertTrue(windows, "no window appeared")
            for window in windows:
                prop = subprocess.run(["xprop", "-id", window, "WM_CLASS"], env=env, capture_output=True,
                                      text=True).stdout
                # WM_CLASS(STRING) = "instance", "class"
                instance, klass = [part.strip().strip('"') for part in prop.split("=", 1)[1].split(",")]
                self.assertEqual((instance, klass), (entry["StartupWMClass"],) * 2)
        finally:
            for pid in processes_of(executable):
                os.kill(pid, 9)
            bus.stop()
            screen.stop()


class PerUserInstall(unittest.TestCase):
    """An unprivileged user installs into their own ~/.local and the updater replaces that bundle as that
    user, with no administrator prompt (install_driver fails any request for one)."""

    def setUp(self):
        require(os.geteuid() == 0, "root, to make and become a test user")
        try:
            pwd.getpwnam(TEST_USER)
        except KeyError:
            # The updater's installer tests make the same user; whichever comes first does.
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", TEST_USER],
                           capture_output=True)
        user = pwd.getpwnam(TEST_USER)
        self.uid, self.gid = user.pw_uid, user.pw_gid
        self.scratch = tempfile.mkdtemp(prefix="korvanta-user-install-")
        os.chmod(self.scratch, 0o755)
        self.home = os.path.join(self.scratch, "home")
        os.makedirs(os.path.join(self.home, "tmp"))
        for folder in (self.home, os.path.join(self.home, "tmp")):
            os.chown(folder, self.uid, self.gid)
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def as_user(self, *cmd):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "TMPDIR": os.path.join(self.home, "tmp")}
        return subprocess.run(cmd, env=env, user=self.uid, group=self.gid, extra_groups=[], cwd=self.home,
                              capture_output=True, text=True)

    def tree_for_the_user(self):
        """A tree of the user's own to install from: the build tree here is root's, `cmake --install` writes
        its list of installed files into it, and it may lie under a folder only root can enter (a fresh clone
        in a private temporary folder). The user runs the same install rules, every one of which lives in the
        bundle folder's install script; here they are copied with what they install, their paths moved to the
        copies, and the install driver beside them."""
        own = os.path.join(self.scratch, "tree")
        build, source = os.path.realpath(ARGS.build), os.path.realpath(ARGS.source)
        for origin, copy in ((os.path.join(build, "bundle"), "build/bundle"),
                             (os.path.join(build, "Korvanta.app"), "build/Korvanta.app"),
                             (os.path.join(source, "bundle"), "source/bundle")):
            shutil.copytree(origin, os.path.join(own, copy), symlinks=True)
        shutil.copy2(ARGS.install_driver, os.path.join(own, "install_driver"))
        script = os.path.join(own, "build", "bundle", "cmake_install.cmake")
        with open(script) as f:
            text = f.read()
        # The build folder first: it is usually inside the source folder.
        text = text.replace(build + "/", os.path.join(own, "build") + "/")
        text = text.replace(source + "/", os.path.join(own, "source") + "/")
        with open(script, "w") as f:
            f.write(text)
        return own

    def test_the_user_installs_and_updates_without_a_prompt(self):
        prefix = os.path.join(self.home, ".local")
        own_tree = self.tree_for_the_user()
        installed = self.as_user("cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P",
                                 os.path.join(own_tree, "build", "bundle", "cmake_install.cmake"))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        for folder, dirs, files in os.walk(prefix):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                self.assertEqual(os.lstat(name).st_uid, self.uid, name)
        bundle = os.path.join(prefix, BUNDLE)
        exec_line = read_entry(os.path.join(prefix, "share/applications", ARGS.identifier + ".desktop"))["Exec"]
        self.assertEqual(exec_arguments(exec_line), [os.path.realpath(os.path.join(prefix, EXECUTABLE))])

        # Version 0.3.0 of the same bundle, signed with a key made here and served over HTTPS.
        work = os.path.join(self.scratch, "release")
        new = os.path.join(work, "Korvanta.app")
        shutil.copytree(os.path.join(ARGS.build, "Korvanta.app"), new, symlinks=True)
        plist = os.path.join(new, "Contents/Info.plist")
        info = load_plist(plist)
        info["CFBundleShortVersionString"] = "0.3.0"
        with open(plist, "wb") as f:
            plistlib.dump(info, f)
        archive = os.path.join(work, "Korvanta-0.3.0.app.tar.gz")
        run("tar", "-czf", archive, "--owner=0", "--group=0", "-C", work, "Korvanta.app")
        run("minisign", "-G", "-W", "-p", f"{work}/k.pub", "-s", f"{work}/k.key", stdout=subprocess.DEVNULL)
        run("minisign", "-S", "-s", f"{work}/k.key", "-m", archive, "-t", "version:0.3.0", stdout=subprocess.DEVNULL)
        pubkey = base64.b64encode(read_bytes(f"{work}/k.pub")).decode()
        signature = base64.b64encode(read_bytes(archive + ".minisig")).decode()

        sys.path.insert(0, os.path.join(ARGS.source, "tests", "e2e"))
        from fixture import Server
        self.server = Server(ARGS.source, os.path.join(self.scratch, "server"))
        self.server.route("/Korvanta-0.3.0.app.tar.gz", body_file=archive)

        update = self.as_user(os.path.join(own_tree, "install_driver"), "--location", bundle,
                              "--url", f"{self.server.base}/Korvanta-0.3.0.app.tar.gz", "--ca", self.server.ca,
                              "--pubkey", pubkey, "--signature", signature, "--version", "0.3.0")
        self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
        self.assertIn("installed", update.stdout.splitlines())
        self.assertEqual(load_plist(os.path.join(bundle, "Contents/Info.plist"))["CFBundleShortVersionString"],
                         "0.3.0")
        self.assertEqual(os.lstat(bundle).st_uid, self.uid)
        self.assertEqual(os.listdir(os.path.dirname(bundle)), ["Korvanta.app"])
        self.assertEqual(os.listdir(os.path.join(self.home, "tmp")), [])
        self.assertTrue(os.access(exec_arguments(exec_line)[0], os.X_OK))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--install-driver", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
