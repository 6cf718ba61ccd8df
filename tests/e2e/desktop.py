"""A desktop for end-to-end tests: Xvfb, a session bus with the accessibility bus, and helpers that find
and answer the program's dialogs and menus from outside, as assistive technology and a person would."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_session import SessionBus, Xvfb  # noqa: E402

# Seconds a test waits for something before it gives up: a bound on a hang, never a measure of speed. The
# machines that run the tests are shared and slow at times; a wait that is met returns at once.
PATIENCE = 180


class Desktop:
    """Xvfb and a session bus of its own with the accessibility bus; stop() ends them and all they started."""

    def __init__(self):
        self._xvfb = Xvfb()
        self.env = dict(os.environ)
        self.env["DISPLAY"] = self._xvfb.display
        self.env.pop("NO_AT_BRIDGE", None)
        self.env["GTK_MODULES"] = "gail:atk-bridge"
        try:
            self._bus = SessionBus(self.env, accessibility=True)
        except Exception:
            self._xvfb.stop()
            raise
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._bus.address
        # pyatspi reads the bus from the environment of this process.
        os.environ["DISPLAY"] = self.env["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]

    def stop(self):
        self._bus.stop()
        self._xvfb.stop()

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


def wait_for_dialog(pid=None, title=None, timeout=PATIENCE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for d in dialogs(pid):
            if title is None or (d["labels"] and d["labels"][0] == title):
                return d
        time.sleep(0.3)
    return None


def text_fields(pid):
    """The texts of the program's text fields that show, in document order."""
    pyatspi = _registry()
    texts = []
    for app in _applications(pid):
        for node in _walk(app):
            try:
                if node.getRoleName() == "text" and node.getState().contains(pyatspi.STATE_SHOWING):
                    texts.append(node.queryText().getText(0, -1))
            except Exception:
                continue
    return texts


def focus_inside(node):
    """Whether one of the node's widgets holds the keyboard focus: a window takes keys only then."""
    pyatspi = _registry()
    for inner in _walk(node):
        try:
            if inner.getState().contains(pyatspi.STATE_FOCUSED):
                return True
        except Exception:
            continue
    return False


def focused_text_field(pid):
    """The text of the program's text field that holds the keyboard focus, or None."""
    pyatspi = _registry()
    for app in _applications(pid):
        for node in _walk(app):
            try:
                if node.getRoleName() == "text" and node.getState().contains(pyatspi.STATE_FOCUSED):
                    return node.queryText().getText(0, -1)
            except Exception:
                continue
    return None


def visible_windows(env, title):
    """The X windows titled exactly `title` that are mapped, on the display of `env`."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                         capture_output=True, text=True)
    return out.stdout.split()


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
