#!/usr/bin/python3
"""tools/release.sh run the way a maker's Mac runs it.

The script gets a PATH that holds only what a Mac offers or can easily get: `tar` is bsdtar, the POSIX
utilities the script uses, python3 and minisign. GNU-only tools (base64 -w0, GNU date, GNU tar, sed -i)
are out of reach, so a script that needs them fails here as it would on a Mac. Signatures are checked
with the real `minisign -Vm`, archives are listed with bsdtar (libarchive, as in the client's unpacker).
"""

import base64
import datetime
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from prerequisite import require  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "tools", "release.sh")
BASE_URL = "https://releases.example.com/korvanta/stable/macos"
NOTES = "修复了图表缩放。"

# Name on the restricted PATH -> program providing it here.
MAC_TOOLS = {"tar": "bsdtar", "mkdir": "mkdir", "mktemp": "mktemp", "mv": "mv", "rm": "rm", "minisign": "minisign"}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def info_path(bundle):
    return os.path.join(bundle, "Contents", "Info.plist")


def executable_path(bundle, name="korvanta"):
    return os.path.join(bundle, "Contents", "MacOS", name)


def make_bundle(parent, version, plist_format=plistlib.FMT_XML):
    """A small Korvanta.app: a shell script as executable, an Info.plist, an icon and one inner symlink."""
    bundle = os.path.join(parent, "Korvanta.app")
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    os.makedirs(os.path.join(bundle, "Contents", "Resources"))
    write(executable_path(bundle), b"#!/bin/sh\necho korvanta\n")
    os.chmod(executable_path(bundle), 0o755)
    write(os.path.join(bundle, "Contents", "Resources", "icon.icns"), b"icns\0\0\0\x08")
    os.symlink("icon.icns", os.path.join(bundle, "Contents", "Resources", "AppIcon.icns"))
    set_info(bundle, plist_format=plist_format, CFBundleShortVersionString=version)
    return bundle


def set_info(bundle, plist_format=plistlib.FMT_XML, **changes):
    """Rewrites Info.plist with `changes` applied; a value of None removes the key."""
    info = {
        "CFBundleExecutable": "korvanta",
        "CFBundleIdentifier": "com.example.korvanta",
        "CFBundleName": "Korvanta",
        "CFBundleShortVersionString": "1.4.0",
        "CFBundleVersion": "1.4.0",
        "CFBundleIconFile": "icon.icns",
    }
    if os.path.exists(info_path(bundle)):
        with open(info_path(bundle), "rb") as f:
            info = plistlib.load(f)
    for key, value in changes.items():
        if value is None:
            info.pop(key, None)
        else:
            info[key] = value
    with open(info_path(bundle), "wb") as f:
        plistlib.dump(info, f, fmt=plist_format)


def archive_name(version):
    return f"Korvanta-{version}.app.tar.gz"


class ReleaseScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korvanta-release-")
        cls.tools = os.path.join(cls.work, "tools")
        os.makedirs(cls.tools)
        for name, program in MAC_TOOLS.items():
            found = shutil.which(program)
            require(found, f"{program}, installed")
            os.symlink(found, os.path.join(cls.tools, name))
        os.symlink(sys.executable, os.path.join(cls.tools, "python3"))
        cls.public_key = os.path.join(cls.work, "update.pub")
        cls.secret_key = os.path.join(cls.work, "update.key")
        subprocess.run(["minisign", "-G", "-W", "-p", cls.public_key, "-s", cls.secret_key],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def scratch(self):
        path = tempfile.mkdtemp(dir=self.work)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def release(self, bundle, version, out, base_url=BASE_URL, secret_key=None, stdin=b"", extra=()):
        return subprocess.run(
            [SCRIPT, "--bundle", bundle, "--version", version, "--secret-key", secret_key or self.secret_key,
             "--base-url", base_url, "--out", out, "--notes", NOTES, *extra],
            env={"PATH": self.tools, "HOME": self.work}, input=stdin, capture_output=True)

    def test_release_of_a_good_bundle(self):
        cases = [
            ("XML Info.plist", plistlib.FMT_XML, "1.4.0"),
            ("binary Info.plist, pre-release and build metadata", plistlib.FMT_BINARY, "2.0.0-rc.1+build.05"),
        ]
        for what, plist_format, version in cases:
            with self.subTest(what):
                work = self.scratch()
                bundle = make_bundle(work, version, plist_format)
                out = os.path.join(work, "dist")
                result = self.release(bundle, version, out, base_url=BASE_URL + "/")
                self.assertEqual(result.returncode, 0, result.stderr.decode())

                name = archive_name(version)
                archive, signature = os.path.join(out, name), os.path.join(out, name + ".minisig")
                self.assertEqual(sorted(os.listdir(out)), sorted([name, name + ".minisig", "latest.json"]))

                listing = subprocess.run(["bsdtar", "-tzf", archive], check=True, capture_output=True, text=True)
                names = [n.rstrip("/") for n in listing.stdout.splitlines()]
                self.assertEqual({n.split("/", 1)[0] for n in names}, {"Korvanta.app"})
                in_bundle = {"Korvanta.app"}
                for directory, dirs, files in os.walk(bundle):
                    for entry in dirs + files:
                        in_bundle.add(os.path.join("Korvanta.app", os.path.relpath(os.path.join(directory, entry), bundle)))
                self.assertEqual(set(names), in_bundle)

                with tarfile.open(archive, "r:gz") as tar:
                    members = {m.name: m for m in tar.getmembers()}
                for m in members.values():
                    self.assertEqual((m.uid, m.gid, m.uname, m.gname), (0, 0, "", ""), m.name)
                self.assertTrue(members["Korvanta.app/Contents/MacOS/korvanta"].mode & 0o100)
                link = members["Korvanta.app/Contents/Resources/AppIcon.icns"]
                self.assertTrue(link.issym())
                self.assertEqual(link.linkname, "icon.icns")

                verified = subprocess.run(["minisign", "-Vm", archive, "-x", signature, "-p", self.public_key],
                                          capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stderr)
                self.assertIn(f"Trusted comment: version:{version}\n", verified.stdout)

                with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
                    manifest = json.load(f)
                self.assertEqual(manifest["version"], version)
                self.assertEqual(manifest["notes"], NOTES)
                published = datetime.datetime.strptime(manifest["pub_date"], "%Y-%m-%dT%H:%M:%SZ")
                age = datetime.datetime.now(datetime.timezone.utc) - published.replace(tzinfo=datetime.timezone.utc)
                self.assertLess(abs(age.total_seconds()), 600)
                with open(signature, "rb") as f:
                    expected_entry = {"url": f"{BASE_URL}/{name}", "signature": base64.b64encode(f.read()).decode(),
                                      "size": os.path.getsize(archive)}
                self.assertEqual(manifest["platforms"],
                                 {"darwin-x86_64-app": expected_entry, "darwin-x86_64": expected_entry})

    def test_patches_from_earlier_releases_given_as_archive_or_bundle(self):
        require(DELTA_TOOL, "the korvanta-delta tool (--delta-tool)")
        work = self.scratch()
        releases = {}
        for version in ("1.3.0", "1.4.0", "1.5.0"):
            bundle = make_bundle(os.path.join(work, version), version)
            write(executable_path(bundle), b"#!/bin/sh\necho korvanta " + version.encode() + b"\n")
            releases[version] = bundle
        old_out = os.path.join(work, "dist-1.4.0")
        self.assertEqual(self.release(releases["1.4.0"], "1.4.0", old_out).returncode, 0)

        out = os.path.join(work, "dist")
        result = self.release(releases["1.5.0"], "1.5.0", out, extra=[
            "--previous", os.path.join(old_out, archive_name("1.4.0")), "--previous", releases["1.3.0"],
            "--delta-tool", DELTA_TOOL])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        patches = {v: f"Korvanta-{v}-to-1.5.0.kvdelta" for v in ("1.4.0", "1.3.0")}
        self.assertEqual(sorted(os.listdir(out)), sorted(
            [archive_name("1.5.0"), archive_name("1.5.0") + ".minisig", "latest.json"] +
            [n for p in patches.values() for n in (p, p + ".minisig")]))

        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        for key in ("darwin-x86_64-app", "darwin-x86_64"):
            entry = manifest["platforms"][key]
            self.assertEqual(entry["url"], f"{BASE_URL}/{archive_name('1.5.0')}")
            self.assertEqual([p["from"] for p in entry["patches"]], ["1.4.0", "1.3.0"])
        for listed in manifest["platforms"]["darwin-x86_64"]["patches"]:
            name = patches[listed["from"]]
            path = os.path.join(out, name)
            self.assertEqual(listed["url"], f"{BASE_URL}/{name}")
            self.assertEqual(listed["size"], os.path.getsize(path))
            with open(path + ".minisig", "rb") as f:
                self.assertEqual(listed["signature"], base64.b64encode(f.read()).decode())
            verified = subprocess.run(["minisign", "-Vm", path, "-p", self.public_key], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stderr)
            self.assertIn(f"Trusted comment: version:1.5.0\tfrom:{listed['from']}\n", verified.stdout)
            listing = subprocess.run([DELTA_TOOL, "list", path], capture_output=True, text=True, check=True)
            self.assertTrue(listing.stdout.startswith(f"from {listed['from']} to 1.5.0,"), listing.stdout)
            # The changed executable is patched; the icon is taken unchanged from the old bundle.
            self.assertIn("P 755 Contents/MacOS/korvanta from Contents/MacOS/korvanta", listing.stdout)
            self.assertIn("C 644 Contents/Resources/icon.icns = Contents/Resources/icon.icns", listing.stdout)

    def test_patch_refusals_write_nothing(self):
        work = self.scratch()
        bundle = make_bundle(os.path.join(work, "new"), "1.5.0")
        cases = {
            "the same version": (["--previous", bundle, "--delta-tool", DELTA_TOOL or "/bin/false"],
                                 "is version 1.5.0 itself"),
            "no such release": (["--previous", os.path.join(work, "missing"), "--delta-tool", DELTA_TOOL or "/bin/false"],
                                "is neither a bundle folder nor an archive"),
            "no patch tool": (["--previous", bundle], "patches need korvanta-delta"),
        }
        for what, (extra, message) in cases.items():
            with self.subTest(what):
                out = os.path.join(work, "dist-" + what.replace(" ", "-"))
                result = self.release(bundle, "1.5.0", out, extra=extra)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(os.listdir(out) if os.path.exists(out) else [], [])

    def test_refusals_write_nothing(self):
        def without_plist(b):
            os.remove(info_path(b))

        def replace_plist(data):
            return lambda b: write(info_path(b), data)

        def truncated_binary_plist(b):
            with open(info_path(b), "rb") as f:
                info = plistlib.load(f)
            write(info_path(b), plistlib.dumps(info, fmt=plistlib.FMT_BINARY)[:-20])

        def info(**changes):
            return lambda b: set_info(b, **changes)

        def chmod_executable(mode):
            return lambda b: os.chmod(executable_path(b), mode)

        def executable_links_out(b):
            os.remove(executable_path(b))
            os.symlink("/bin/sh", executable_path(b))

        def executable_is_directory(b):
            os.remove(executable_path(b))
            os.mkdir(executable_path(b))

        def executable_outside_macos(b):
            helper = os.path.join(b, "Contents", "Resources", "helper")
            shutil.copy2(executable_path(b), helper)
            set_info(b, CFBundleExecutable="../Resources/helper")

        def link_leaving_bundle(b):
            os.symlink("../../../elsewhere", os.path.join(b, "Contents", "Resources", "shared"))

        # (what, change to the bundle, --version, --base-url, text expected in the message)
        cases = [
            ("no Info.plist", without_plist, "1.4.0", BASE_URL, "no Contents/Info.plist"),
            ("Info.plist is not a property list", replace_plist(b"CFBundleExecutable=korvanta\n"), "1.4.0", BASE_URL,
             "not a readable property list"),
            ("binary Info.plist cut short", truncated_binary_plist, "1.4.0", BASE_URL, "not a readable property list"),
            ("Info.plist holds an array", replace_plist(plistlib.dumps(["korvanta"])), "1.4.0", BASE_URL,
             "dictionary"),
            ("no CFBundleExecutable", info(CFBundleExecutable=None), "1.4.0", BASE_URL, "no CFBundleExecutable"),
            ("empty CFBundleExecutable", info(CFBundleExecutable=""), "1.4.0", BASE_URL, "non-empty string"),
            ("CFBundleExecutable not a string", info(CFBundleExecutable=7), "1.4.0", BASE_URL, "non-empty string"),
            ("CFBundleExecutable names no file", info(CFBundleExecutable="korvanta-main"), "1.4.0", BASE_URL,
             "no Contents/MacOS/korvanta-main"),
            ("CFBundleExecutable outside Contents/MacOS", executable_outside_macos, "1.4.0", BASE_URL,
             "plain file name"),
            ("executable without execute permission", chmod_executable(0o644), "1.4.0", BASE_URL, "not executable"),
            ("executable only executable by others", chmod_executable(0o655), "1.4.0", BASE_URL, "not executable"),
            ("executable is a symlink out of the bundle", executable_links_out, "1.4.0", BASE_URL, "symbolic link"),
            ("executable is a directory", executable_is_directory, "1.4.0", BASE_URL, "not a regular file"),
            ("a symlink leaving the bundle", link_leaving_bundle, "1.4.0", BASE_URL, "outside the bundle"),
            ("version differs from the bundle's", None, "1.4.1", BASE_URL, "CFBundleShortVersionString is '1.4.0'"),
            ("plain-http base URL", None, "1.4.0", "http://releases.example.com/korvanta", "must use https"),
            ("base URL without a host", None, "1.4.0", "https:///korvanta", "no host"),
            ("base URL with a query", None, "1.4.0", BASE_URL + "?channel=stable", "query"),
        ]
        # Versions that are not Semantic Versions; the bundle carries the same string, so only the grammar refuses.
        for bad in ["1.2", "01.2.3", "1.02.3", "v1.2.3", "1.2.3.4", "1.2.3-", "1.2.3-01", "1.2.3-rc..1", "1.2.3+",
                    "1.2.3+build!", "1.2.3\n", " 1.2.3", "1\u0661.2.3"]:
            cases.append((f"version {bad!r}", info(CFBundleShortVersionString=bad), bad, BASE_URL,
                           "not a Semantic Version"))

        for what, change, version, base_url, message in cases:
            with self.subTest(what):
                work = self.scratch()
                bundle = make_bundle(work, "1.4.0")
                if change:
                    change(bundle)
                out = os.path.join(work, "dist")
                result = self.release(bundle, version, out, base_url=base_url)
                stderr = result.stderr.decode()
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertFalse(os.path.exists(out), "nothing may be written to --out")

    def test_out_inside_the_bundle_is_refused(self):
        bundle = make_bundle(self.scratch(), "1.4.0")
        out = os.path.join(bundle, "Contents", "Resources", "dist")
        result = self.release(bundle, "1.4.0", out)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("inside the bundle", result.stderr.decode())
        self.assertFalse(os.path.exists(out))

    def test_failed_signing_leaves_no_archive(self):
        work = self.scratch()
        public_key, secret_key = os.path.join(work, "pw.pub"), os.path.join(work, "pw.key")
        subprocess.run(["minisign", "-G", "-p", public_key, "-s", secret_key], input=b"right\nright\n",
                       check=True, capture_output=True)
        bundle = make_bundle(work, "1.4.0")
        out = os.path.join(work, "dist")
        result = self.release(bundle, "1.4.0", out, secret_key=secret_key, stdin=b"wrong\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(os.listdir(out), [])

    def test_phased_release(self):
        """--phased-days writes the manifest's phased_release with the days alone: the phase starts at
        pub_date. Anything but a number of days above 0 is refused before anything is written."""
        for days, written in (("7", 7), ("1.5", 1.5), ("30", 30)):
            with self.subTest(days):
                work = self.scratch()
                out = os.path.join(work, "dist")
                result = self.release(make_bundle(work, "1.4.0"), "1.4.0", out, extra=["--phased-days", days])
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
                    manifest = json.load(f)
                self.assertEqual(manifest["phased_release"], {"days": written})
                self.assertIn("pub_date", manifest)
        for days in ("0", "0.0", "-3", "abc", "7d", "1e3", "07", ".5", "Infinity"):
            with self.subTest(days):
                work = self.scratch()
                out = os.path.join(work, "dist")
                result = self.release(make_bundle(work, "1.4.0"), "1.4.0", out, extra=["--phased-days", days])
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("--phased-days", result.stderr.decode())
                self.assertNotIn("Traceback", result.stderr.decode())
                self.assertFalse(os.path.exists(out))
        # Without the option there is no phase.
        work = self.scratch()
        out = os.path.join(work, "dist")
        self.assertEqual(self.release(make_bundle(work, "1.4.0"), "1.4.0", out).returncode, 0)
        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            self.assertNotIn("phased_release", json.load(f))

    def test_help_names_every_option(self):
        result = subprocess.run([SCRIPT, "--help"], env={"PATH": self.tools, "HOME": self.work}, capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        for option in ("--bundle", "--version", "--secret-key", "--base-url", "--out", "--notes", "--phased-days"):
            self.assertIn(option, result.stdout)


DELTA_TOOL = None

if __name__ == "__main__":
    if "--delta-tool" in sys.argv:
        at = sys.argv.index("--delta-tool")
        DELTA_TOOL = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    unittest.main()
