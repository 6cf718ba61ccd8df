#!/usr/bin/python3
"""The demo page and the charting library it draws with.

scripts/fetch-chart-library.sh: fetches once through npm, answers at once (without npm) when the file is
there, fetches a damaged file again, leaves a whole file when run twice at the same time. The demo page
(tests/e2e/demo_page.html), loaded in the real GTK backend under Xvfb with the library served beside it
and the C locale: candles fill the window's height and new ones keep coming.

    demo_page_test.py --source <tree> --work <scratch dir> --harness <shell_gtk_harness>
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from desktop import PATIENCE  # noqa: E402
from desktop_session import SessionBus, Xvfb  # noqa: E402
from fixture import Server, serve_chart_library  # noqa: E402
from world import wait_until  # noqa: E402

ARGS = None
LIBRARY = "lightweight-charts.standalone.production.js"
UP, DOWN = (0x2A, 0x9D, 0x8F), (0xE6, 0x39, 0x46)  # the demo page's candle colours
CHART_TOP = 80  # the menu bar and the page's header end above this row


def script():
    return os.path.join(ARGS.source, "scripts", "fetch-chart-library.sh")


def pinned_digest():
    with open(script()) as f:
        return re.search(r"^SHA256=([0-9a-f]{64})$", f.read(), re.M).group(1)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def fetch(dest, env=None):
    return subprocess.run(["bash", script(), dest], capture_output=True, text=True, env=env)


class FetchScript(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="korvanta-chart-library-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def without_npm(self):
        """An environment whose npm fails the test if called."""
        bin_dir = os.path.join(self.scratch, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "npm"), "w") as f:
            f.write("#!/bin/sh\necho 'npm was called' >&2\nexit 99\n")
        os.chmod(os.path.join(bin_dir, "npm"), 0o755)
        return dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])

    def test_fetched_once_then_answered_without_npm(self):
        dest = os.path.join(self.scratch, "a", "lib")  # made by the script
        first = fetch(dest)
        self.assertEqual(first.returncode, 0, first.stderr)
        path = os.path.join(dest, LIBRARY)
        self.assertEqual(first.stdout, path + "\n")
        self.assertEqual(digest(path), pinned_digest())
        self.assertEqual(os.listdir(dest), [LIBRARY])  # no package.json, lockfile or working folder

        started = time.monotonic()
        again = fetch(dest, self.without_npm())
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, path + "\n", ""))
        self.assertLess(time.monotonic() - started, 2)

    def test_a_damaged_or_foreign_file_is_fetched_again(self):
        dest = os.path.join(self.scratch, "lib")
        os.makedirs(dest)
        path = os.path.join(dest, LIBRARY)
        for what, content in (("empty", b""), ("cut short", b"/*! @license */ !function(){"),
                              ("another version", b"/* lightweight-charts 4.0.0 */\n")):
            with self.subTest(what):
                with open(path, "wb") as f:
                    f.write(content)
                result = fetch(dest)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(digest(path), pinned_digest())

    def test_two_runs_at_once_leave_one_whole_file(self):
        dest = os.path.join(self.scratch, "lib")
        runs = [subprocess.Popen(["bash", script(), dest], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(2)]
        for run in runs:
            out, err = run.communicate(timeout=300)
            self.assertEqual(run.returncode, 0, err)
        self.assertEqual(os.listdir(dest), [LIBRARY])
        self.assertEqual(digest(os.path.join(dest, LIBRARY)), pinned_digest())

    def test_without_a_destination_it_says_how_to_call_it(self):
        for args in ([], [""], ["a", "b"]):
            with self.subTest(args=args):
                result = subprocess.run(["bash", script(), *args], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage:", result.stderr)


class DemoPage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="korvanta-demo-page-", dir=ARGS.work)
        self.procs = []
        self.stops = []

    def tearDown(self):
        for proc in reversed(self.procs):
            proc.kill()
            proc.wait()
        for stop in reversed(self.stops):
            stop()
        if hasattr(self, "server"):
            self.server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        self.procs.append(proc)
        return proc

    def shot(self, env, window):
        """The window's pixels: (width, height, RGB bytes)."""
        size = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
        width = int(re.search(r"Width: (\d+)", size).group(1))
        height = int(re.search(r"Height: (\d+)", size).group(1))
        rgb = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=env,
                             capture_output=True, check=True).stdout
        self.assertEqual(len(rgb), width * height * 3)
        return width, height, rgb

    @staticmethod
    def candle_pixels(width, rgb):
        """Positions of pixels in exactly a candle colour, below the menu bar and the page's header (whose
        price is written in the same colours)."""
        found = set()
        for i in range(width * 3 * CHART_TOP, len(rgb), 3):
            if rgb[i:i + 3] in (bytes(UP), bytes(DOWN)):
                found.add(((i // 3) % width, (i // 3) // width))
        return found

    def test_the_chart_fills_the_window_and_moves(self):
        self.server = Server(ARGS.source, self.work, plain=True)
        self.server.route("/chart", body_file=os.path.join(HERE, "demo_page.html"),
                          headers={"Content-Type": "text/html; charset=utf-8"})
        serve_chart_library(self.server, ARGS.source, os.path.join(ARGS.work, "chart-library"))

        screen = Xvfb("1280x900x24")
        self.stops.append(screen.stop)
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        # The C locale, as on many servers and containers: WebKit then gives the page navigator.language "C",
        # which Intl refuses, so a page must not hand it to the library.
        env = {"PATH": os.environ["PATH"], "DISPLAY": screen.display, "HOME": home, "NO_AT_BRIDGE": "1",
               "LANG": "C.UTF-8"}
        bus = SessionBus(env, accessibility=True)
        self.stops.append(bus.stop)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        harness = self.start([ARGS.harness, "--url", f"{self.server.base}/chart"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(harness.pid)],
                                                  env=env, capture_output=True, text=True).stdout.split())
        self.assertTrue(found, "no window")
        window = found[0]

        # Drawn: candles from near the top of the page to well below its middle.
        deadline, candles = time.time() + PATIENCE, set()
        while time.time() < deadline:
            width, height, rgb = self.shot(env, window)
            candles = self.candle_pixels(width, rgb)
            if candles:
                rows = [y for _, y in candles]
                if max(rows) - min(rows) > height // 2:
                    break
            time.sleep(0.5)
        self.assertTrue(candles, "no candle drawn")
        rows, columns = [y for _, y in candles], [x for x, _ in candles]
        self.assertGreater(max(rows) - min(rows), height // 2, "the candles use a small part of the height")
        self.assertGreater(max(columns) - min(columns), width * 3 // 4, "the candles use a small part of the width")

        # Live: new candles arrive while nobody touches the page.
        def moved():
            width, _, rgb = self.shot(env, window)
            return self.candle_pixels(width, rgb) != candles

        self.assertTrue(wait_until(moved, step=0.5), "the chart stands still")
        requested = [r["path"] for r in self.server.requests()]
        self.assertIn("/lib/" + LIBRARY, requested)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--harness", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
