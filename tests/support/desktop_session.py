"""What a test needs to run a GTK program on a desktop of its own, and to end every process it started.

- `Xvfb`: an X server on a display number that Xvfb picks itself (-displayfd), so that two tests running at
  the same time never share a display, nor anything found through it (an autolaunched session bus, the
  accessibility bus's address on the root window).
- `SessionBus`: a D-Bus session bus of the test's own. A program started without one autolaunches a bus
  through its display, which outlives the test; every service the bus starts (the accessibility bus and its
  registry among them) runs in the bus's own session and is ended with it.
- `become_subreaper` and `end_descendants`: whatever a test started that double-forked or lost its parent
  comes back to the test's process, which ends it.
"""

import contextlib
import ctypes
import os
import signal
import subprocess
import tempfile
import time

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans of everything this process starts become its children instead of init's."""
    if _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "cannot become a child subreaper")


def _parents():
    """pid -> parent pid of every live process (zombies left out)."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            out[int(name)] = int(fields[1])
    return out


def descendants(root):
    """Every live process below `root`."""
    parents = _parents()
    children = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    out, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f"{pid} " + f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return str(pid)


def end_descendants(keep=(), timeout=30):
    """Kills every process below this one except `keep` (and their descendants), reaping what it can; returns
    the descriptions of those it found."""
    me = os.getpid()
    kept = set(keep)
    for pid in list(kept):
        kept.update(descendants(pid))
    found = {}
    deadline = time.monotonic() + timeout
    while True:
        left = [p for p in descendants(me) if p not in kept]
        if not left or time.monotonic() > deadline:
            return list(found.values())
        for pid in left:
            found.setdefault(pid, describe(pid))
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        reap()
        time.sleep(0.05)


def reap():
    """Collects the exit status of every ended child, so that none stays a zombie."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass


def _end_group(proc):
    """Ends a process started with start_new_session=True, with everything in its session's group."""
    with contextlib.suppress(OSError):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


class Xvfb:
    def __init__(self, size="1600x1200x24"):
        read, write = os.pipe()
        # What the server says goes to a file of its own, for `state()` when a program cannot reach it.
        self.log = tempfile.TemporaryFile()
        # -noreset: by default the server resets when its last client leaves, and a program that connects
        # during the reset cannot open the display (a launcher that ends just after starting the program
        # it launched does exactly that). A desktop's server never resets while its session runs.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", size,
                                      "-nolisten", "tcp"],
                                     pass_fds=(write,), stdout=self.log, stderr=self.log, start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()  # written once the server accepts clients
        if not number:
            _end_group(self.proc)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def state(self):
        """Whether the server still runs, and the end of what it said: for a test's failure message."""
        status = self.proc.poll()
        self.log.seek(0)
        said = self.log.read().decode(errors="replace")[-2000:]
        return (f"Xvfb on {self.display}: " + ("running" if status is None else f"ended with {status}") +
                (f"; it said:\n{said}" if said.strip() else "; it said nothing"))

    def stop(self):
        _end_group(self.proc)
        self.log.close()


class SessionBus:
    """A session bus in a folder of its own; `accessibility` starts the accessibility bus on it at once (as a
    desktop has it), so that reading a program's widgets through it works from the first moment."""

    def __init__(self, env, accessibility=False):
        self.dir = tempfile.mkdtemp(prefix="korvanta-bus-")
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                      f"--address=unix:path={self.dir}/bus"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.address = self.proc.stdout.readline().strip()
        self.proc.stdout.close()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")
        if accessibility:
            subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"], env=dict(env, DBUS_SESSION_BUS_ADDRESS=self.address),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)

    def stop(self):
        _end_group(self.proc)
        with contextlib.suppress(OSError):
            for name in os.listdir(self.dir):
                os.remove(os.path.join(self.dir, name))
            os.rmdir(self.dir)
