"""What every benchmark shares: the Release build in bench/build, the HTTPS test server, an X display, a
fresh session for every launch, the process tree of a launched program and its memory, clean-up that
leaves nothing behind, alternating rounds, medians and the report line.

A benchmark's driver (bench/<name>/run.py) uses it as:

    with harness.Bench("startup") as bench:
        server = bench.start_server({...routes...}, port_file=...)
        build = harness.build_release({...cache variables...}, ["bundle", ...])
        display = bench.start_display()
        for round, side in harness.schedule(["a", "b"], rounds, warmup):
            with bench.launch(argv, display) as program:
                ...
        print(harness.report_line(...))

Output: progress and details go to stderr; the figures (one line each) to stdout.
"""

import argparse
import collections
import contextlib
import ctypes
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(BENCH_DIR)
BUILD_DIR = os.path.join(BENCH_DIR, "build")
# The Release build of the product and the benchmarks' programs: beside the tree's other build folders, at
# the same depth, so that the compiler cache serves its objects from the test command's plain build.
RELEASE_BUILD_DIR = os.path.join(SOURCE_DIR, "build-bench")
SERVER_SCRIPT = os.path.join(SOURCE_DIR, "tests", "support", "https_server.py")

# Never more than two compile jobs: the machine is shared and has two cores.
BUILD_JOBS = str(max(1, min(2, os.cpu_count() or 1)))

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


class BenchmarkError(Exception):
    """The benchmark itself is broken (as opposed to a goal being missed)."""


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def _die_with_parent():
    """preexec_fn: the child gets SIGKILL when the process that started it goes away."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


# --- Build --------------------------------------------------------------------------------------------

def build_release(cache_variables, targets, build_dir=None):
    """Configures the project in Release with the benchmarks' programs and without the test suite, then
    builds `targets`. Returns the build directory. Configuring with the same values again rebuilds nothing."""
    build_dir = build_dir or RELEASE_BUILD_DIR
    configure = ["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DKORVANTA_BUILD_TESTS=OFF", "-DKORVANTA_BUILD_BENCH=ON"]
    configure += [f"-D{name}={value}" for name, value in sorted(cache_variables.items())]
    log(f"building {', '.join(targets)} (Release, {build_dir})")
    for cmd in (configure, ["cmake", "--build", build_dir, "-j", BUILD_JOBS, "--target", *targets]):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            log(done.stdout[-6000:])
            raise BenchmarkError(f"build failed: {' '.join(cmd[:3])} ...")
    return build_dir


# --- Processes ----------------------------------------------------------------------------------------

def _stat_fields(pid):
    """Fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses)."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        data = f.read()
    return data[data.rindex(b")") + 2:].split()


def parent_map():
    """{pid: parent pid} of every process now running."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                parents[int(name)] = int(_stat_fields(name)[1])
            except (OSError, ValueError, IndexError):
                pass
    return parents


def process_tree(root):
    """The root and all its descendants now running (whatever their process group or session)."""
    parents = parent_map()
    if root not in parents:
        return []
    children = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def pss_kib(pid):
    """Proportional set size of one process in KiB (0 for a process without memory, such as a zombie)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def tree_pss_kib(root):
    """PSS summed over a process and all its descendants, and the number of processes counted."""
    tree = process_tree(root)
    return sum(pss_kib(pid) for pid in tree), len(tree)


def processes_running(executable, exclude=()):
    """Processes whose executable (/proc/<pid>/exe) is exactly this file, other than those in `exclude`.
    A process still between fork and exec counts only once it has loaded the file."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) not in exclude:
            try:
                if os.readlink(f"/proc/{name}/exe") == executable:
                    found.append(int(name))
            except OSError:
                pass
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def _reap(pid):
    """Collects a child of ours that has ended; ignores processes that are not our children."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def become_subreaper():
    """Orphans of everything started from here become our children instead of init's, so that nothing
    a benchmark started can slip away by double-forking or by losing its parent."""
    if _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise BenchmarkError(f"cannot become a child subreaper: {os.strerror(ctypes.get_errno())}")


def end_tree(root, keep=(), timeout=10.0):
    """Kills a process, its process group and every descendant, including those that moved to another
    group or session, and then every orphan that came back to us (with whatever it started), until a
    fresh look finds none left. `keep` are our own long-lived children, which are spared. Raises
    BenchmarkError if something survives."""
    me = os.getpid()
    keep = set(keep)
    deadline = time.monotonic() + timeout
    with contextlib.suppress(OSError):
        if os.getpgid(root) == root:
            os.killpg(root, signal.SIGKILL)
    while True:
        # Once the root is gone (and reaped), its pid is never looked at again: it could be reused.
        left = [p for p in process_tree(root) if p != me] if _exists(root) else []
        # Orphans reparented to us (we are a subreaper), and whatever they started.
        for pid, parent in parent_map().items():
            if parent == me and pid not in keep and pid != root:
                left.extend(process_tree(pid))
        left = [p for p in left if _exists(p)]
        if not left:
            return
        if time.monotonic() > deadline:
            names = ", ".join(f"{p} {process_name(p)}" for p in left)
            raise BenchmarkError(f"processes left over after a run: {names}")
        for pid in left:
            _kill(pid)
        time.sleep(0.02)


def _exists(pid):
    """True while the process exists and is not a zombie that has already been reaped."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    if state == b"Z":
        _reap(pid)
        return os.path.exists(f"/proc/{pid}")
    return True


# --- The server, the display, a session -----------------------------------------------------------------

class Server:
    """tests/support/https_server.py with its routes file and request log. Its CA lives at a fixed path
    (compiled into the product's build), made anew for every benchmark run."""

    def __init__(self, directory, routes, port=0):
        self.dir = directory
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.routes_file = os.path.join(self.dir, "routes.json")
        self.log_file = os.path.join(self.dir, "requests.jsonl")
        with open(self.routes_file, "w") as f:
            json.dump(routes, f)
        open(self.log_file, "w").close()
        self.proc = None
        for attempt in ([port, 0] if port else [0]):
            proc = subprocess.Popen([sys.executable, SERVER_SCRIPT, "--dir", self.dir, "--routes", self.routes_file,
                                     "--log", self.log_file, "--port", str(attempt)],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                    preexec_fn=_die_with_parent)
            line = proc.stdout.readline()
            if line:
                self.proc = proc
                break
            proc.wait()  # the port was taken: try an ephemeral one
            proc.stdout.close()
        if self.proc is None:
            raise BenchmarkError("the HTTPS test server did not start")
        info = json.loads(line)
        self.port, self.ca = info["port"], info["ca"]
        self.base = f"https://127.0.0.1:{self.port}"

    def set_routes(self, routes):
        """Replaces the routes (the server reads them on every request)."""
        partial = self.routes_file + ".partial"
        with open(partial, "w") as f:
            json.dump(routes, f)
        os.replace(partial, self.routes_file)

    def requests(self):
        """Every request logged so far (a line still being written is left for the next call)."""
        with open(self.log_file) as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]

    def follow(self):
        """A RequestLog over this server's log: only the requests logged after the last look."""
        return RequestLog(self.log_file)

    def first_arrival(self, path, since):
        """Arrival time (monotonic clock) of the first request for `path` at or after `since`, or None."""
        for r in self.requests():
            if r["path"] == path and r["time"] >= since:
                return r["time"]
        return None

    def stop(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()


class RequestLog:
    """Reads a request log as it grows: every call of `new()` parses only what was appended since the
    last one (a line still being written is left for the next call). A driver that looks many times a
    second keeps its own cost small and the same in the first round and the last."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        complete = data[:data.rfind(b"\n") + 1]
        self.offset += len(complete)
        return [json.loads(line) for line in complete.decode().splitlines() if line.strip()]


class Display:
    """An Xvfb display, on a number Xvfb picks itself."""

    def __init__(self, size="1600x1200x24"):
        read, write = os.pipe()
        # -noreset: a server that resets when its last client leaves refuses a program that connects then.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", size,
                                      "-nolisten", "tcp"],
                                     pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=_die_with_parent)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.stop()
            raise BenchmarkError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Session:
    """A fresh, empty home and XDG folders, and a D-Bus session bus of its own with the accessibility bus
    already running (as on a desktop, where the engine finds it up), for one launch. Every program gets
    the same small environment: only the display, the bus, the folders, PATH and LANG. With
    `accessibility` false there is no accessibility bus at all: NO_AT_BRIDGE=1 keeps the toolkit from
    asking for it, and the session bus cannot start it for the engine, which asks regardless."""

    def __init__(self, display, parent_dir, accessibility=True):
        self.dir = tempfile.mkdtemp(prefix="session-", dir=parent_dir)
        folders = {"HOME": "home", "XDG_CONFIG_HOME": "home/.config", "XDG_DATA_HOME": "home/.local/share",
                   "XDG_CACHE_HOME": "home/.cache", "XDG_STATE_HOME": "home/.local/state",
                   "XDG_RUNTIME_DIR": "runtime", "TMPDIR": "tmp"}
        self.env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "DISPLAY": display.name}
        for name, sub in folders.items():
            path = os.path.join(self.dir, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        bus = f"unix:path={self.env['XDG_RUNTIME_DIR']}/bus"
        config = ["--session"] if accessibility else [f"--config-file={self._bus_without_accessibility()}"]
        self.bus = subprocess.Popen(["dbus-daemon", *config, "--nofork", "--print-address=1", f"--address={bus}"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env,
                                    start_new_session=True, preexec_fn=_die_with_parent)
        address = self.bus.stdout.readline().strip()
        if not address:
            self.bus.kill()
            self.bus.wait()
            self.bus.stdout.close()
            raise BenchmarkError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        if not accessibility:
            self.env["NO_AT_BRIDGE"] = "1"
            return
        # Asking for the accessibility bus's address starts it (and its registry) through the session bus.
        # Without this, the first program to ask would wait for it inside its own start-up.
        try:
            subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=True)
        except (OSError, subprocess.SubprocessError) as e:
            self.bus.kill()
            self.bus.wait()
            self.bus.stdout.close()
            raise BenchmarkError(f"the accessibility bus did not start: {e}")

    def _bus_without_accessibility(self):
        """A session bus configuration that is the system's own but for the accessibility bus: a service
        file of ours for its name, found before the system's, starts a program that fails at once."""
        services = os.path.join(self.dir, "bus-services")
        os.makedirs(services)
        with open(os.path.join(services, "org.a11y.Bus.service"), "w") as f:
            f.write("[D-BUS Service]\nName=org.a11y.Bus\nExec=/bin/false\n")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f"<busconfig>\n  <servicedir>{services}</servicedir>\n"
                    "  <include>/usr/share/dbus-1/session.conf</include>\n</busconfig>\n")
        return config

    def close(self, keep):
        end_tree(self.bus.pid, keep=keep)
        self.bus.wait()
        self.bus.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Program:
    """A launched program: its Popen, the monotonic time taken right before it was started, its session."""

    def __init__(self, argv, session, started, proc):
        self.argv, self.session, self.started, self.proc = argv, session, started, proc

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def output(self):
        """The tail of what the program wrote (stdout and stderr), for error messages."""
        try:
            with open(os.path.join(self.session.dir, "output.txt"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""


Finished = collections.namedtuple("Finished", "started seconds stdout")


class Bench:
    """One benchmark's run: owns everything it starts and ends all of it on exit, on an error and on
    SIGINT, SIGTERM or SIGHUP (a SIGKILL of the driver still ends the server, Xvfb and the bus, which die
    with their parent)."""

    def __init__(self, name, work=None):
        self.name = name
        self.work = os.path.join(work or os.path.join(BUILD_DIR, "work"), name)
        self._server = None
        self._display = None
        self._infrastructure = set()

    def __enter__(self):
        become_subreaper()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        return self

    def _on_signal(self, sig, _frame):
        raise KeyboardInterrupt(f"signal {sig}")

    def __exit__(self, *exc):
        if self._display:
            self._display.stop()
        if self._server:
            self._server.stop()
        self._sweep()  # anything else that came back to us
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def _sweep(self):
        me = os.getpid()
        for pid, parent in parent_map().items():
            if parent == me:
                end_tree(pid)

    def start_server(self, routes, port_file=None):
        """Starts the HTTPS server in bench/build/server/<benchmark> (a fixed CA path). The port of the
        last run is tried first, so that a build configured with the server's address stays valid."""
        port = 0
        if port_file and os.path.exists(port_file):
            with contextlib.suppress(ValueError, OSError):
                port = int(open(port_file).read().strip())
        self._server = Server(os.path.join(BUILD_DIR, "server", self.name), routes, port)
        self._infrastructure.add(self._server.proc.pid)
        if port_file:
            with open(port_file, "w") as f:
                f.write(str(self._server.port))
        return self._server

    def start_display(self):
        self._display = Display()
        self._infrastructure.add(self._display.proc.pid)
        return self._display

    def run(self, argv, env=None, cwd=None, timeout=600):
        """Runs a command that needs no display to its end (see run_process). Returns (seconds from just
        before it was started until it ended, its standard output)."""
        finished = self.run_process(argv, env, cwd, timeout)
        return finished.seconds, finished.stdout

    def run_process(self, argv, env=None, cwd=None, timeout=600):
        """Runs a command that needs no display to its end, in its own process group, with its output
        captured, and ends whatever it left running (not what was running before it started). Returns a
        Finished: the monotonic time just before it was started, the seconds until it ended, its standard
        output. A failure (a status other than 0, or the timeout) raises BenchmarkError with the tail of
        its output."""
        out = tempfile.TemporaryFile(dir=self.work)
        err = tempfile.TemporaryFile(dir=self.work)
        # What already runs (a launched program, its bus) is not this command's to end.
        me = os.getpid()
        keep = self._infrastructure | {pid for pid, parent in parent_map().items() if parent == me}
        started = time.monotonic()
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                start_new_session=True, preexec_fn=_die_with_parent)
        try:
            status = proc.wait(timeout=timeout)
            seconds = time.monotonic() - started
        except subprocess.TimeoutExpired:
            status, seconds = None, None
        finally:
            end_tree(proc.pid, keep=keep)
            proc.wait()
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
        out.close()
        err.close()
        if status != 0:
            what = f"did not end within {timeout} s" if status is None else f"failed (status {status})"
            raise BenchmarkError(f"{' '.join(argv)[:300]} {what}:\n{(stdout + stderr)[-3000:]}")
        return Finished(started, seconds, stdout)

    @contextlib.contextmanager
    def launch(self, argv, display, accessibility=True):
        """Starts `argv` in a fresh session (Session: with the accessibility bus up unless `accessibility`
        is false), in its own process group, with its output in the session's folder; on leaving, ends it
        with everything it started, the session's bus and the session."""
        session = Session(display, self.work, accessibility)
        keep = self._infrastructure | {session.bus.pid}
        program = None
        try:
            out = open(os.path.join(session.dir, "output.txt"), "wb")
            started = time.monotonic()
            proc = subprocess.Popen(argv, env=session.env, cwd=session.dir, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=_die_with_parent)
            out.close()
            program = Program(argv, session, started, proc)
            yield program
        finally:
            if program:
                end_tree(program.pid, keep=keep)
                program.proc.wait()
            session.close(keep=self._infrastructure)


# --- Rounds and figures --------------------------------------------------------------------------------

def options(description, quick_help, add_arguments=None):
    """Every benchmark's command line: `--quick` (one round, no warm-up) and `--rounds N` (default 10),
    and whatever `add_arguments(parser)` adds of the benchmark's own (for running it by hand; run.sh
    passes only the two). Returns the parsed arguments, the number of measured rounds and of warm-up
    launches per side."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=quick_help)
    parser.add_argument("--rounds", type=int, default=10, help="measured rounds (default 10)")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    rounds, warmup = (1, 0) if args.quick else (max(1, args.rounds), 1)
    return args, rounds, warmup


def schedule(sides, rounds, warmup=1):
    """The order of launches: `warmup` discarded launches of every side, then `rounds` rounds in which
    the sides alternate and every other round runs them in the reverse order (A B, B A, A B, ...), so
    neither side always runs first. Yields (round, side); round is None for a warm-up launch."""
    for _ in range(warmup):
        for side in sides:
            yield None, side
    for r in range(rounds):
        for side in (sides if r % 2 == 0 else list(reversed(sides))):
            yield r, side


def median(values):
    if not values:
        raise BenchmarkError("no measurement")
    return statistics.median(values)


def percentile(values, share):
    """The nearest-rank percentile: the smallest value that at least `share` (0 < share <= 1) of the
    values do not exceed. A single stall among many short frames shows in a high one, not in a mean."""
    if not values:
        raise BenchmarkError("no measurement")
    ordered = sorted(values)
    rank = max(1, math.ceil(share * len(ordered)))
    return ordered[rank - 1]


def intervals(start, marks):
    """Where the time between `start` and the last of `marks` ([(name, moment)], in the order they
    happen) went: [(name, seconds from the mark before it, or from `start` for the first)]."""
    out, before = [], start
    for name, moment in marks:
        out.append((name, moment - before))
        before = moment
    return out


def profile_text(rounds):
    """One line of a side's profile over rounds of `intervals`: each part's median in the order of the
    first round (parts that only some rounds have are taken over those), and their sum."""
    order = []
    for parts in rounds:
        for name, _ in parts:
            if name not in order:
                order.append(name)
    medians = [(name, median([s for parts in rounds for n, s in parts if n == name])) for name in order]
    return ", ".join(f"{name} {s:.3f}" for name, s in medians) + f" (sum {sum(s for _, s in medians):.3f} s)"


def report_line(name, value, ratio, baseline, goal, at_least=False):
    """`name: value, 1.02x baseline (goal ≤ 1.05x)`: the one line a figure gets; a figure over its goal
    (as printed, to two places) says so: `(goal ≤ 1.05x: missed)`. With `at_least` the goal is a lower
    limit (a frame rate): `(goal ≥ 0.97x)`, missed below it. With goal None the figure is for
    information only: `name: value, 1.02x baseline (information only)`."""
    return f"{name}: {value}, {ratio:.2f}x {baseline} ({judgement(round(ratio, 2), goal, 'x', at_least)})"


def judgement(value, goal, unit, at_least=False):
    """The bracket's text for a value against a goal (an upper limit, a lower one with `at_least`, or
    None for no goal)."""
    if goal is None:
        return "information only"
    sign = "≥" if at_least else "≤"
    text = f"goal {sign} {goal:.2f}{unit}" if unit == "x" else f"goal {sign} {goal} {unit}"
    met = value >= goal if at_least else value <= goal
    return text if met else f"{text}: missed"
