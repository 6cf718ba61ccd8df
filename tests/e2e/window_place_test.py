"""The main window comes back where a person put it: after a restart, after a crash, after an update into
the new version; and opens as configured when that place is gone or the saved file is broken. Maximised and
full screen are a window manager's states, so those tests run one (openbox). Geometry is read from outside
(xwininfo, xprop) and from the file the program keeps. Run by run.py."""

import ctypes
import json
import os
import plistlib
import re
import signal
import subprocess

import desktop
import world
from fixture import MANIFEST_PATH, plist_version, processes_of
from world import ProgramTest, manual_start, wait_until

# The configured content size of the main window (below its menu bar).
WIDTH, HEIGHT = 1280, 800


def place(x, y, width, height, maximized=False, fullscreen=False):
    """The saved file's contents for that place."""
    return {"x": x, "y": y, "width": width, "height": height, "maximized": maximized, "fullscreen": fullscreen}


def send_delete_window(display, window):
    """What a window manager sends when a person clicks the close button (WM_DELETE_WINDOW), for a desktop
    without one."""
    xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    d = xlib.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display}")
    try:
        event = ClientMessage(type=33, window=int(window), format=32,  # 33: ClientMessage
                              message_type=xlib.XInternAtom(d, b"WM_PROTOCOLS", 0))
        event.data[0] = xlib.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        xlib.XSendEvent(d, int(window), 0, 0, ctypes.byref(event))
        xlib.XFlush(d)
    finally:
        xlib.XCloseDisplay(d)


class WindowPlaceTest(ProgramTest):
    """Helpers to find the main window, read its place from outside, and read or write the saved file."""

    def quiet_updates(self):
        """No update to offer: no dialog takes the keyboard or covers the window."""
        self.server.route(MANIFEST_PATH, status=204)

    def state_file(self):
        with open(os.path.join(self.bundle, "Contents", "Info.plist"), "rb") as f:
            identifier = plistlib.load(f)["CFBundleIdentifier"]
        return os.path.join(self.home, ".local", "share", identifier, "window-state.json")

    def saved(self):
        try:
            with open(self.state_file()) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def save(self, contents):
        os.makedirs(os.path.dirname(self.state_file()), exist_ok=True)
        with open(self.state_file(), "w") as f:
            f.write(contents if isinstance(contents, str) else json.dumps(contents))

    def window(self):
        """The main window that shows (by its title), once it shows."""
        ids = wait_until(lambda: self.desktop.xdotool("search", "--onlyvisible", "--name", "^Orbelune$",
                                                      check=False).stdout.split(), timeout=60)
        self.assertTrue(ids, "the main window does not show")
        return ids[-1]

    def geometry(self, window):
        """(x, y, width, height) of the window's own area (inside a window manager's frame)."""
        out = subprocess.run(["xwininfo", "-id", window], env=self.desktop.env, capture_output=True,
                             text=True).stdout
        fields = [re.search(rf"{name}:\s+(-?\d+)", out) for name in
                  ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
        return tuple(int(m.group(1)) for m in fields) if all(fields) else None

    def screen(self):
        out = subprocess.run(["xwininfo", "-root"], env=self.desktop.env, capture_output=True, text=True).stdout
        return tuple(int(re.search(rf"{name}:\s+(\d+)", out).group(1)) for name in ("Width", "Height"))

    def comes_to(self, window, expected, timeout=30):
        """Waits until the window has that geometry; fails with the one it has."""
        if not wait_until(lambda: self.geometry(window) == expected, timeout=timeout):
            self.fail(f"the window is at {self.geometry(window)}, not {expected}")

    def has_size(self, window, size):
        """Waits until the window has that size, wherever it is."""
        if not wait_until(lambda: (self.geometry(window) or ())[2:] == size):
            self.fail(f"the window is at {self.geometry(window)}, not of size {size}")

    def is_saved(self, expected, timeout=30):
        if not wait_until(lambda: self.saved() == expected, timeout=timeout):
            self.fail(f"saved {self.saved()}, not {expected}")

    def end(self):
        """Ends the program as a crash would: nothing more is written."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.windows_gone([self.proc.pid])

    def default_window(self):
        """Starts the program with nothing saved and gives where its window opens (once the program has
        written that place); ends it again and removes what it wrote."""
        self.launch()
        window = self.window()
        self.assertTrue(wait_until(self.saved), "the window's place was never written")
        geometry = self.geometry(window)
        self.assertEqual(geometry[2], WIDTH)
        self.end()
        os.remove(self.state_file())
        return geometry


class WindowPlace(WindowPlaceTest):
    """No window manager: the program's own window is moved and resized as one would."""

    @manual_start
    def test_moved_and_resized_it_comes_back_after_a_crash_and_after_a_close(self):
        self.quiet_updates()
        self.launch()
        window = self.window()
        _, _, width, height = wait_until(lambda: self.geometry(window))
        self.assertEqual(width, WIDTH)
        menu = height - HEIGHT
        self.desktop.xdotool("windowsize", window, "1000", str(700 + menu))
        self.desktop.xdotool("windowmove", window, "200", "150")
        # Written while the program runs, once the window stays still.
        self.is_saved(place(200, 150, 1000, 700))
        self.end()

        self.launch()
        window = self.window()
        self.comes_to(window, (200, 150, 1000, 700 + menu))
        # Moved again and closed at once: written as it closes.
        self.desktop.xdotool("windowmove", window, "320", "240")
        self.comes_to(window, (320, 240, 1000, 700 + menu))
        send_delete_window(self.desktop.env["DISPLAY"], window)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.assertEqual(self.saved(), place(320, 240, 1000, 700))

        self.launch()
        self.comes_to(self.window(), (320, 240, 1000, 700 + menu))

    @manual_start
    def test_a_place_no_screen_shows_or_a_broken_file_opens_the_configured_window(self):
        self.quiet_updates()
        default = self.default_window()
        x, y, _, _ = default
        configured = place(x, y, WIDTH, HEIGHT)
        screen_width, _ = self.screen()
        cases = {
            "off every screen": place(screen_width + 500, 100, 1000, 700),
            "above the screen": place(100, -2000, 1000, 700),
            "larger than the screen": place(0, 0, screen_width + 200, 700),
            "empty": "",
            "cut short": '{"x":200,"y":150,"width":1000,"he',
            "not a place": "[200, 150, 1000, 700]",
        }
        for name, contents in cases.items():
            with self.subTest(name):
                self.save(contents)
                self.launch()
                window = self.window()
                # Once the program has written where its window really is, it is still there.
                self.is_saved(configured)
                self.assertEqual(self.geometry(window), default)
                self.end()

    def test_after_an_update_the_new_version_opens_where_the_window_was(self):
        window = self.window()
        _, _, _, height = wait_until(lambda: self.geometry(window))
        menu = height - HEIGHT
        self.offer()
        # Moved and resized while the offer shows, and Yes at once: the hand-over puts it on disk.
        self.desktop.xdotool("windowsize", window, "1100", str(700 + menu))
        self.desktop.xdotool("windowmove", window, "240", "180")
        self.comes_to(window, (240, 180, 1100, 700 + menu))
        self.answer_yes_with_the_keyboard()
        self.assertEqual(self.proc.wait(timeout=60), 0)
        self.assertTrue(wait_until(lambda: processes_of(self.executable), timeout=30), "the new version did not start")
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.comes_to(self.window(), (240, 180, 1100, 700 + menu))
        self.assertEqual(self.saved(), place(240, 180, 1100, 700))


class WindowPlaceWithAWindowManager(WindowPlaceTest):
    """Maximised and full screen are states a window manager keeps: openbox runs for these tests."""

    @classmethod
    def setUpClass(cls):
        env = world.world().desktop.env
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        running = wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True).stdout)
        if not running:
            cls.tearDownClass()
            raise RuntimeError("openbox did not start")

    @classmethod
    def tearDownClass(cls):
        cls.wm.terminate()
        cls.wm.wait()

    def states(self, window):
        out = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=self.desktop.env, capture_output=True,
                             text=True).stdout
        return set(re.findall(r"_NET_WM_STATE_(\w+)", out))

    def wmctrl(self, window, *args):
        subprocess.run(["wmctrl", "-i", "-r", window, *args], env=self.desktop.env, check=True)

    def reaches_states(self, window, states):
        if not wait_until(lambda: self.states(window) >= states):
            self.fail(f"the window's states are {self.states(window)}, not {states}")

    def close(self, window):
        """As a person closes it: the window manager asks the program."""
        subprocess.run(["wmctrl", "-i", "-c", window], env=self.desktop.env, check=True)
        self.assertEqual(self.proc.wait(timeout=30), 0)

    @manual_start
    def test_maximised_and_full_screen_come_back_and_keep_the_place_before(self):
        self.quiet_updates()
        self.launch()
        window = self.window()
        _, _, _, height = wait_until(lambda: self.geometry(window))
        menu = height - HEIGHT
        screen_width, screen_height = self.screen()
        # A place of its own first: the one to come back to.
        self.wmctrl(window, "-e", f"0,200,150,1000,{700 + menu}")
        self.assertTrue(wait_until(lambda: (self.saved() or {}).get("width") == 1000), self.saved())
        normal = self.saved()
        self.assertEqual((normal["height"], normal["maximized"], normal["fullscreen"]), (700, False, False))

        self.wmctrl(window, "-b", "add,maximized_vert,maximized_horz")
        self.reaches_states(window, {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"})
        self.is_saved(dict(normal, maximized=True))
        self.close(window)

        self.launch()
        window = self.window()
        self.reaches_states(window, {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"})
        self.assertTrue(wait_until(lambda: (self.geometry(window) or (0, 0, 0))[2] == screen_width),
                        self.geometry(window))
        # Restored by the person, it goes back to the place it had before it was maximised.
        self.wmctrl(window, "-b", "remove,maximized_vert,maximized_horz")
        self.has_size(window, (1000, 700 + menu))
        self.is_saved(normal)

        self.wmctrl(window, "-b", "add,fullscreen")
        self.reaches_states(window, {"FULLSCREEN"})
        self.is_saved(dict(normal, fullscreen=True))
        self.close(window)

        self.launch()
        window = self.window()
        self.reaches_states(window, {"FULLSCREEN"})
        self.comes_to(window, (0, 0, screen_width, screen_height))
        self.wmctrl(window, "-b", "remove,fullscreen")
        self.has_size(window, (1000, 700 + menu))
        self.is_saved(normal)

    @manual_start
    def test_a_rolled_back_update_brings_the_window_back_as_it_was(self):
        # The 0.2.2 on offer ends as soon as it starts.
        self.server.route(MANIFEST_PATH, body_file=self.release.release_variant("exits", b"#!/bin/sh\nexit 1\n"))
        self.server.route("/variants/exits/Korvanta-0.2.2.app.tar.gz", body_file=self.release.variants["exits"])
        self.launch()
        window = self.window()
        _, _, _, height = wait_until(lambda: self.geometry(window))
        menu = height - HEIGHT
        self.wmctrl(window, "-e", f"0,200,150,1000,{700 + menu}")
        self.assertTrue(wait_until(lambda: (self.saved() or {}).get("width") == 1000), self.saved())
        normal = self.saved()
        self.wmctrl(window, "-b", "add,maximized_vert,maximized_horz")
        self.is_saved(dict(normal, maximized=True))

        self.assertTrue(desktop.press(self.offer(), "Yes"))
        failed = self.dialog_starting_with("更新安装失败：", timeout=60)
        self.assertIsNotNone(failed, "no install-failed dialog")
        # Hidden while the new version tried to start, the window shows again as it was.
        window = self.window()
        self.reaches_states(window, {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"})
        self.dismiss(failed)
        self.wmctrl(window, "-b", "remove,maximized_vert,maximized_horz")
        self.has_size(window, (1000, 700 + menu))
        self.is_saved(normal)
