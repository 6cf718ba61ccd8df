"""The program on a desktop, as a new user meets it: the progress of an update, keys and inputs that reach
the page, one instance, dialogs where a person looks. Run by run.py."""

import os
import re
import subprocess
import tempfile
import time

import desktop
from fixture import MANIFEST_PATH, processes_of, serve_chart_library
from world import PATIENCE, HERE, ProgramTest, manual_start, wait_until

DESKTOP_PAGE = os.path.join(HERE, "desktop_page.html")
LOCALE_CHART = os.path.join(HERE, "locale_chart.html")


def geometry(env, window):
    """(x, y, width, height) of an X window."""
    out = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
    field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def is_dialog_window(env, window):
    """Whether an X window is a dialog (False when it is gone)."""
    out = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True,
                         text=True).stdout
    return "_NET_WM_WINDOW_TYPE_DIALOG" in out


def progress_windows(pid):
    """The progress windows of the program: their title, text and the bar's value."""
    found = []
    for app in desktop._applications(pid):
        for node in desktop._walk(app):
            try:
                if node.getRoleName() != "frame" or node.name != "Orbelune更新":
                    continue
            except Exception:
                continue
            labels, value = [], None
            for inner in desktop._walk(node):
                try:
                    role = inner.getRoleName()
                    if role == "label" and inner.name:
                        labels.append(inner.name)
                    elif role == "progress bar":
                        value = inner.queryValue().currentValue
                except Exception:
                    continue
            found.append({"labels": labels, "value": value})
    return found


class Desktop(ProgramTest):
    def window_of(self, title):
        ids = wait_until(lambda: self.desktop.xdotool("search", "--name", f"^{title}$", check=False).stdout.split())
        self.assertTrue(ids, f"no window titled {title}")
        return ids[-1]

    def test_a_progress_window_shows_the_download_rising_and_is_gone_before_the_restart(self):
        # About 4 s for the archive: slow enough to watch the bar rise.
        size = os.path.getsize(self.release.archive)
        self.server.route("/dist/Korvanta-0.2.2.app.tar.gz", body_file=self.release.archive, rate=size // 4)
        self.assertTrue(desktop.press(self.offer(), "Yes"))
        seen = []
        deadline = time.time() + PATIENCE
        while time.time() < deadline and self.proc.poll() is None:
            for window in progress_windows(self.proc.pid):
                seen.append((tuple(window["labels"]), window["value"]))
            time.sleep(0.2)
        downloading = [value for labels, value in seen if labels == ("正在下载更新…",) and value is not None]
        self.assertTrue(downloading, f"no progress window while downloading: {seen[:5]}")
        self.assertGreater(len(set(downloading)), 2, "the bar did not move")
        self.assertEqual(downloading, sorted(downloading), "the bar went back")
        self.assertGreater(downloading[-1], downloading[0])
        # The old process ended with its progress window closed, and the new version runs.
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        restarted = wait_until(lambda: processes_of(self.executable))
        self.assertTrue(restarted)
        self.assertEqual(progress_windows(restarted[0]), [])

    @manual_start
    def test_f10_reaches_the_page(self):
        self.server.route(MANIFEST_PATH, status=204)  # no offer to take the keyboard
        self.pages.route("/chart", body_file=DESKTOP_PAGE, headers={"Content-Type": "text/html; charset=utf-8"})
        self.launch()
        self.assertTrue(wait_until(lambda: "loaded" in self.pages.reports()))
        window = self.window_of("Orbelune")
        self.desktop.xdotool("windowfocus", "--sync", window)
        self.desktop.xdotool("key", "F10")
        self.assertTrue(wait_until(lambda: self.pages.reports().get("key") == {"key": "F10"}),
                        self.pages.reports())
        # No menu opened instead (it would have taken the key before the page got it).
        self.assertFalse([n for role, n, node in desktop.menu_items(self.proc.pid)
                          if role == "menu" and node.getState().contains(desktop._registry().STATE_SHOWING)
                          and n == "Orbelune" and node.getState().contains(desktop._registry().STATE_SELECTED)])

    @manual_start
    def test_a_folder_input_opens_a_folder_chooser(self):
        chosen = tempfile.mkdtemp(prefix="korvanta-chosen-")
        self.addCleanup(subprocess.run, ["rm", "-rf", chosen])
        for name in ("a.csv", "b.csv"):
            with open(os.path.join(chosen, name), "w") as f:
                f.write("1,2\n")
        self.server.route(MANIFEST_PATH, status=204)  # no offer to take the keyboard
        self.pages.route("/chart", body_file=DESKTOP_PAGE, headers={"Content-Type": "text/html; charset=utf-8"})
        self.launch()
        loaded = wait_until(lambda: self.pages.reports().get("loaded"))
        self.assertIsNotNone(loaded)
        window = self.window_of("Orbelune")
        _, _, _, height = geometry(self.desktop.env, window)
        menu = height - 800
        self.desktop.xdotool("mousemove", "--window", window, str(int(loaded["folder"]["x"])),
                             str(int(loaded["folder"]["y"]) + menu), "click", "1")
        chooser = wait_until(lambda: next((d for d in desktop.dialogs(self.proc.pid)
                                           if {"Select", "Open"} & set(d["button_names"])), None))
        self.assertIsNotNone(chooser, "no chooser opened")
        # A folder chooser confirms with "Select", a file chooser with "Open".
        self.assertIn("Select", chooser["button_names"])
        self.assertNotIn("Open", chooser["button_names"])
        # Type the folder's path into the chooser's location field and choose it. Keys reach the chooser once one
        # of its widgets holds the focus; before that, ctrl+l is lost. A chooser still being mapped neither shows
        # among the visible windows nor keeps the focus it is given, and its accessible may still be the one of
        # a dialog under construction: each try looks for both again and gives the focus again.
        main = self.window_of("Orbelune")

        def focused():
            try:
                current = next((d for d in desktop.dialogs(self.proc.pid)
                                if {"Select", "Open"} & set(d["button_names"])), None)
                if current is not None and desktop.focus_inside(current["node"]):
                    return True
            except Exception:  # an accessible that went away while it was read
                pass
            windows = self.desktop.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid),
                                           check=False).stdout.split()
            # The chooser is the program's dialog window: a tooltip over one of its buttons may be mapped too.
            dialogs = [w for w in windows if w != main and is_dialog_window(self.desktop.env, w)]
            if dialogs:
                self.desktop.xdotool("windowfocus", dialogs[-1], check=False)
            return False
        self.assertTrue(wait_until(focused), "the chooser never took the focus")
        # ctrl+l shows the location field, or moves the focus to it where the chooser shows it already.
        self.desktop.xdotool("key", "ctrl+l")
        self.assertTrue(wait_until(lambda: desktop.focused_text_field(self.proc.pid) is not None),
                        "no location field")
        self.desktop.xdotool("type", "--delay", "20", chosen)
        self.assertTrue(wait_until(lambda: any(t.startswith(chosen) for t in desktop.text_fields(self.proc.pid))),
                        f"the path was not typed: {desktop.text_fields(self.proc.pid)}")
        self.desktop.xdotool("key", "Return")  # the chooser's default answer: choose the folder typed
        folder = wait_until(lambda: self.pages.reports().get("folder"))
        name = os.path.basename(chosen)
        self.assertEqual(folder, {"count": 2, "paths": [f"{name}/a.csv", f"{name}/b.csv"]})

    def test_a_second_start_brings_the_first_window_forward_and_ends(self):
        self.assertIsNotNone(self.first_request("/chart"))
        self.window_of("Orbelune")
        second = self.launch()  # self.proc is the second one now
        self.assertEqual(second.wait(timeout=PATIENCE), 0)
        running = processes_of(self.executable)
        self.assertEqual(len(running), 1, "the first instance should be the only one running")
        windows = self.desktop.xdotool("search", "--name", "^Orbelune$", check=False).stdout.split()
        self.assertEqual(len(windows), 1)

    @manual_start
    def test_a_free_standing_alert_opens_over_the_middle_of_the_main_window(self):
        self.server.route(MANIFEST_PATH, status=204)  # before the start: the silent check offers nothing
        self.launch()
        self.assertIsNotNone(self.first_request("/chart"))
        main = geometry(self.desktop.env, self.window_of("Orbelune"))
        self.check_from_the_menu()
        self.assertIsNotNone(desktop.wait_for_dialog(self.proc.pid, "检查更新"))
        alert = geometry(self.desktop.env, self.window_of("检查更新"))
        main_centre = (main[0] + main[2] / 2, main[1] + main[3] / 2)
        alert_centre = (alert[0] + alert[2] / 2, alert[1] + alert[3] / 2)
        self.assertAlmostEqual(alert_centre[0], main_centre[0], delta=3)
        self.assertAlmostEqual(alert_centre[1], main_centre[1], delta=3)

    @manual_start
    def test_a_real_chart_draws_in_every_locale(self):
        serve_chart_library(self.pages, self.world.source, os.path.join(self.world.work, "chart-library"))
        self.pages.route("/chart", body_file=LOCALE_CHART, headers={"Content-Type": "text/html; charset=utf-8"})
        self.server.route(MANIFEST_PATH, status=204)
        cases = [(None, "en-US"), ("C.UTF-8", "en-US"), ("zh_CN.UTF-8", "zh-CN")]
        for lang, language in cases:
            with self.subTest(LANG=lang):
                self.pages.clear_log()
                self.launch(LANG=lang, LANGUAGE=None, LC_ALL=None, LC_MESSAGES=None)
                chart = wait_until(lambda: self.pages.reports().get("chart"))
                self.assertIsNotNone(chart, "the page never reported")
                self.assertEqual(chart, {"language": language, "errors": [], "drawn": True})
                self.proc.kill()
                self.proc.wait()
