"""The world the end-to-end tests of one run of run.py share (one group of tests; the groups run side by
side, each in a world of its own): an HTTPS server for the update manifest and archives, a second one (with
the same CA) for the chart page, the program built from this tree in two versions against them and 0.2.2
released with the maker's tooling, and a desktop (Xvfb, a session bus, the accessibility bus). Worlds share
one build folder, where each relinks the program with its own servers and key. `ProgramTest` is the base of
the tests: a fresh copy of 0.2.1 installed for each, started as a person would, and everything it started
ended afterwards."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import desktop
from desktop import PATIENCE
from fixture import MANIFEST_PATH, Release, Server, processes_of, processes_started_from, run
from desktop_session import descendants  # on the path once desktop is imported

HERE = os.path.dirname(os.path.abspath(__file__))
CHART = os.path.join(HERE, "chart.html")
# Seconds between the checks of the periodic build (plus up to a second of spread).
PERIODIC_INTERVAL = 3


class World:
    def __init__(self, source, work, build=None, cmake_options=()):
        os.makedirs(work, exist_ok=True)
        self.source, self.work = source, work
        self.updates = Server(source, work, "server")
        self.pages = Server(source, work, "pages", certs_from=self.updates)
        self.release = Release(source, work, self.updates, page_server=self.pages, cmake_options=cmake_options,
                               build=build)
        self.desktop = desktop.Desktop()
        self._periodic = None

    def periodic_bundle(self):
        """0.2.1 built to check again every few seconds while it runs (the product waits a day), made once
        per run when a test first asks for it."""
        if self._periodic is None:
            self._periodic = self.release.build("0.2.1", "0.2.1-periodic",
                                                [f"-DKORVANTA_UPDATE_CHECK_INTERVAL_SECONDS={PERIODIC_INTERVAL}",
                                                 "-DKORVANTA_UPDATE_CHECK_SPREAD_SECONDS=1"])
        return self._periodic

    def fetch_ahead_bundle(self):
        """0.2.1 built to fetch and stage an update before it offers it (the product's setting; the world's
        other builds turn it off), made once per run when a test first asks for it."""
        if getattr(self, "_ahead", None) is None:
            self._ahead = self.release.build("0.2.1", "0.2.1-ahead", ["-DKORVANTA_FETCH_AHEAD=ON"])
        return self._ahead

    def serve(self, page=CHART):
        self.release.serve(self.updates, page, page_server=self.pages)
        if not self.pages.running():
            self.pages.start()

    def stop(self):
        self.desktop.stop()
        self.updates.stop()
        self.pages.stop()


_world = None
ARGS = None  # set by run.py: source, work, the shared build folder


def world():
    global _world
    if _world is None:
        _world = World(ARGS.source, ARGS.work, getattr(ARGS, "world_build", None), getattr(ARGS, "cmake_option", ()))
    return _world


def stop_world():
    if _world is not None:
        _world.stop()


def wait_until(predicate, timeout=PATIENCE, step=0.2):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def manual_start(test):
    """The test starts the program itself (from another place, or with another environment)."""
    test.manual_start = True
    return test


class ProgramTest(unittest.TestCase):
    """0.2.1 installed in a folder of its own and started, with the world serving 0.2.2."""

    ARGS = [b"--chart", "图表".encode(), b"\xff\xfe-not-utf8"]

    def setUp(self):
        self.world = world()
        self.server, self.pages, self.release = self.world.updates, self.world.pages, self.world.release
        self.desktop = self.world.desktop
        self.world.serve()
        self.server.clear_log()
        self.pages.clear_log()
        self.apps = tempfile.mkdtemp(prefix="korvanta-Applications-")
        self.bundle = os.path.join(self.apps, "Korvanta.app")
        run("cp", "-a", self.installed_release(), self.bundle)
        self.executable = os.path.join(self.bundle, "Contents", "MacOS", "korvanta")
        self.args = list(self.ARGS)
        self.home = tempfile.mkdtemp(prefix="korvanta-home-")
        self.proc = None
        if not getattr(getattr(self, self._testMethodName), "manual_start", False):
            self.launch()

    def installed_release(self):
        """The bundle a test starts from: 0.2.1 as the world built it."""
        return self.release.bundles["0.2.1"]

    def launch(self, executable=None, **env):
        """Starts the program with its own HOME and data folders, so that nothing it stores (website data,
        a version it remembers) reaches another test. A variable given as None is left out."""
        self.executable = executable or self.executable
        environment = dict(self.desktop.env, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                           XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                           XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        environment.update(env)
        for name in [name for name, value in environment.items() if value is None]:
            del environment[name]
        self.proc = subprocess.Popen([self.executable.encode()] + self.args, env=environment, cwd=self.apps,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc

    def tearDown(self):
        running = [self.proc.pid] if self.proc and self.proc.poll() is None else []
        started = processes_of(self.executable) + processes_started_from(self.apps) + running
        # With what they started: a version under test may be a script whose commands outlive it.
        ended = started + [pid for root in started for pid in descendants(root)]
        for pid in ended:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.proc:
            self.proc.wait()
        self.windows_gone(ended)
        shutil.rmtree(self.apps, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def windows_gone(self, pids):
        """Waits until the display holds no window of these ended processes. The X server destroys a killed
        program's windows only once it reads the closed connection, which a busy machine can delay past the
        next start: a search for the new window would then find the old one."""
        def shown():
            return [w for pid in pids
                    for w in self.desktop.xdotool("search", "--pid", str(pid), check=False).stdout.split()]
        if not wait_until(lambda: not shown()):
            raise AssertionError(f"windows of ended processes stay on the display: {shown()}")

    # --- What the servers saw ---

    def first_request(self, path, server=None, timeout=PATIENCE):
        server = server or (self.pages if path == "/chart" or path.startswith("/report") else self.server)
        return wait_until(lambda: next((r for r in server.requests() if r["path"] == path), None), timeout=timeout)

    def manifest_requests(self):
        return [r for r in self.server.requests() if r["path"] == MANIFEST_PATH]

    # --- Dialogs and the menu, as a person uses them ---

    def offer(self):
        dialog = desktop.wait_for_dialog(self.proc.pid, "Orbelune更新")
        self.assertIsNotNone(dialog, "no update offer")
        self.assertEqual(dialog["labels"][1], "发现新版本 0.2.2。\n\n更新内容：\n修复了图表缩放。\n\n是否现在安装？")
        # GTK lays the affirmative button out last, as macOS does; Return answers the default, "Yes".
        self.assertEqual(sorted(dialog["button_names"]), ["No", "Yes"])
        return dialog

    def answer_yes_with_the_keyboard(self):
        window = wait_until(lambda: self.desktop.xdotool("search", "--name", "^Orbelune更新$",
                                                         check=False).stdout.split())
        self.assertTrue(window, "offer window not found by its title")
        self.desktop.xdotool("windowfocus", "--sync", window[-1])
        self.desktop.xdotool("key", "Return")

    def dismiss(self, dialog):
        self.assertTrue(desktop.press(dialog, dialog["button_names"][0]))
        self.assertTrue(wait_until(lambda: not desktop.dialogs(self.proc.pid)), "the dialog stayed open")

    def check_from_the_menu(self):
        """Chooses 检查更新… as soon as the menu is there."""
        self.assertTrue(wait_until(lambda: desktop.activate_menu_item(self.proc.pid, "检查更新…")), "no menu item")

    def dialog_starting_with(self, prefix, pid=None, timeout=PATIENCE):
        pid = pid or self.proc.pid
        return wait_until(lambda: next((d for d in desktop.dialogs(pid)
                                        if d["labels"][1:2] and d["labels"][1].startswith(prefix)), None),
                          timeout=timeout)

    def manual_check_fails_with(self, text):
        self.check_from_the_menu()
        failed = self.dialog_starting_with("检查更新失败：")
        self.assertIsNotNone(failed, "no check-failed dialog")
        self.assertEqual(failed["labels"][1], "检查更新失败：" + text)
        return failed
