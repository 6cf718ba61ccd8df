"""Tests of the update benchmarks' payload: the archive the product downloads and the installed copy it
replaces must hold the same bundle, or a run would measure a different amount of work on each side."""

import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payload  # noqa: E402


def tree(root):
    """{relative path: (kind, mode, bytes)} of every entry below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
            out[os.path.relpath(path, root)] = ("dir" if data is None else "file", stat.S_IMODE(st.st_mode), data)
    return out


class PackTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bench-payload-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        sources = os.path.join(self.tmp, "sources")
        os.makedirs(sources)
        def source(name, data):
            path = os.path.join(sources, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        self.app = {"Contents/Info.plist": source("Info.plist", payload.info_plist("0.2.2")),
                    "Contents/MacOS/korvanta": source("exe", b"\x7fELF not really")}
        self.files = [(source("a", b"a" * 5000), "lib/x86_64-linux-gnu/liba.so.1", 5000),
                      (source("b", b"b"), "lib/libb.so", 1),
                      (source("c", b"c" * 70), "icons/hicolor/16x16/apps/c.png", 70)]

    def test_the_archive_unpacks_to_the_bundle_that_materialize_writes(self):
        for copies in (1, 3):
            with self.subTest(copies=copies):
                archive = os.path.join(self.tmp, f"x{copies}.tar.gz")
                payload.pack(archive, self.app, self.files, copies)
                unpacked = os.path.join(self.tmp, f"unpacked-{copies}")
                os.makedirs(unpacked)
                subprocess.run(["tar", "-xzf", archive, "-C", unpacked], check=True)
                # Exactly one top-level folder, the bundle, and nothing but folders and files in it.
                self.assertEqual(os.listdir(unpacked), [payload.BUNDLE])
                with tarfile.open(archive) as tar:
                    members = tar.getmembers()
                self.assertEqual(members[0].name, payload.BUNDLE)
                self.assertTrue(all(m.isdir() or m.isfile() for m in members))
                self.assertEqual({m.uname for m in members}, {""})
                written = os.path.join(self.tmp, f"written-{copies}", payload.BUNDLE)
                payload.materialize(written, self.app, self.files, copies)
                got = tree(os.path.join(unpacked, payload.BUNDLE))
                self.assertEqual(got, tree(written))
                self.assertEqual(sum(1 for kind, _, _ in got.values() if kind == "file"), 2 + 3 * copies)
                self.assertEqual(got["Contents/MacOS/korvanta"][1], 0o755)

    def test_a_bundle_materialized_again_holds_nothing_of_the_one_before(self):
        bundle = os.path.join(self.tmp, "Applications", payload.BUNDLE)
        payload.materialize(bundle, self.app, self.files, 2)
        with open(os.path.join(bundle, "Contents", "stray"), "w") as f:
            f.write("left by an update")
        payload.materialize(bundle, self.app, self.files[:1], 1)
        self.assertEqual(sorted(p for p, (kind, _, _) in tree(bundle).items() if kind == "file"),
                         ["Contents/Info.plist", "Contents/MacOS/korvanta",
                          "Contents/Resources/lib/x86_64-linux-gnu/liba.so.1"])


class CachedTest(unittest.TestCase):
    def test_made_again_only_when_the_stamp_changes_or_an_output_is_missing(self):
        tmp = tempfile.mkdtemp(prefix="bench-payload-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = os.path.join(tmp, "cache")
        made = []
        def make():
            made.append(1)
            open(os.path.join(folder, "out"), "w").close()
        for stamp, remove, expect_made in (("one", False, True), ("one", False, False), ("two", False, True),
                                           ("two", True, True)):
            if remove:
                os.remove(os.path.join(folder, "out"))
            self.assertEqual(payload.cached(folder, stamp, make, ["out"]), expect_made)
        self.assertEqual(len(made), 3)


if __name__ == "__main__":
    unittest.main()
