"""A desktop for end-to-end tests: Xvfb, a session bus with the accessibility bus, and helpers that find
and answer the program's dialogs and menus from outside, as assistive technology and a person would."""

import os
import shutil
import subprocess
import tempfile
import time


def _free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free X display")


class Desktop:
    """Starts Xvfb and a D-Bus session with the accessibility bus; stop() ends them."""

    def __init__(self):
        self.number = _free_display()
        self.env = dict(os.environ)
        self.env["DISPLAY"] = f":{self.number}"
        self.env.pop("NO_AT_BRIDGE", None)
        self.env["GTK_MODULES"] = "gail:atk-bridge"
        self._procs = []
        self._xvfb = subprocess.Popen(["Xvfb", self.env["DISPLAY"], "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists(f"/tmp/.X11-unix/X{self.number}"):
            if time.time() > deadline:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.1)
        self._bus_dir = tempfile.mkdtemp(prefix="korvanta-bus-")
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                              f"--address=unix:path={self._bus_dir}/bus"],
                             capture_output=True, text=True, check=True)
        lines = bus.stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = lines[0]
        self._bus_pid = int(lines[1])
        launcher = "/usr/libexec/at-spi-bus-launcher"
        if os.path.exists(launcher):
            # Its own session, so that stop() also ends the accessibility bus it starts.
            self._procs.append(subprocess.Popen([launcher, "--launch-immediately"], env=self.env,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                start_new_session=True))
            time.sleep(0.5)
        # pyatspi reads the bus from the environment of this process.
        os.environ["DISPLAY"] = self.env["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]

    def stop(self):
        for p in self._procs:
            try:
                os.killpg(p.pid, 9)
            except OSError:
                pass
            p.wait()
        try:
            os.kill(self._bus_pid, 9)
        except OSError:
            pass
        self._xvfb.kill()
        self._xvfb.wait()
        shutil.rmtree(self._bus_dir, ignore_errors=True)

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, check=check)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False)


# --- Accessibility: what the program shows, read from outside ---------------------------------------

def _registry():
    import pyatspi  # Debian's python3-pyatspi; only the system interpreter has it
    return pyatspi


def _children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def _walk(node):
    yield node
    for child in _children(node):
        if child is not None:
            yield from _walk(child)


def _applications(pid=None):
    pyatspi = _registry()
    desktop = pyatspi.Registry.getDesktop(0)
    for app in _children(desktop):
        if app is None:
            continue
        try:
            if pid is not None and app.get_process_id() != pid:
                continue
        except Exception:
            continue
        yield app


def dialogs(pid=None):
    """Every open alert of the program(s): a list of dicts with the labels' texts and the buttons."""
    found = []
    for app in _applications(pid):
        for node in _walk(app):
            try:
                role = node.getRoleName()
            except Exception:
                continue
            if role not in ("alert", "dialog", "file chooser"):
                continue
            labels, buttons = [], []
            for inner in _walk(node):
                try:
                    r = inner.getRoleName()
                except Exception:
                    continue
                if r == "label" and inner.name:
                    labels.append(inner.name)
                elif r == "push button":
                    buttons.append(inner)
            try:
                showing = node.getState().contains(_registry().STATE_SHOWING)
            except Exception:
                showing = True
            if showing:
                found.append({"node": node, "labels": labels, "buttons": buttons,
                              "button_names": [b.name for b in buttons]})
    return found


def wait_for_dialog(pid=None, title=None, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for d in dialogs(pid):
            if title is None or (d["labels"] and d["labels"][0] == title):
                return d
        time.sleep(0.3)
    return None


def press(dialog, name):
    for b in dialog["buttons"]:
        if b.name == name:
            b.queryAction().doAction(0)
            return True
    return False


def menu_items(pid):
    items = []
    for app in _applications(pid):
        for node in _walk(app):
            try:
                if node.getRoleName() in ("menu", "menu item", "menu bar"):
                    items.append((node.getRoleName(), node.name, node))
            except Exception:
                continue
    return items


def activate_menu_item(pid, title):
    for role, name, node in menu_items(pid):
        if role == "menu item" and name == title:
            node.queryAction().doAction(0)
            return True
    return False


def page_texts(pid):
    """The texts of the page the program shows (headings, paragraphs, buttons), read as a screen reader
    would, in document order."""
    texts = []
    for app in _applications(pid):
        for node in _walk(app):
            try:
                if node.getRoleName() != "document web":
                    continue
            except Exception:
                continue
            for inner in _walk(node):
                try:
                    role = inner.getRoleName()
                    if role == "push button" and inner.name:
                        texts.append(inner.name)
                        continue
                    text = inner.queryText().getText(0, -1).replace("\ufffc", "").strip()
                    if text and role in ("heading", "paragraph", "section", "static", "label", "text"):
                        texts.append(text)
                except Exception:
                    continue
    return texts


def press_in_page(pid, name):
    """Presses a button of the page by its name."""
    for app in _applications(pid):
        for node in _walk(app):
            try:
                if node.getRoleName() == "push button" and node.name == name:
                    node.queryAction().doAction(0)
                    return True
            except Exception:
                continue
    return False
