"""Tests of the benchmarks' shared parts that a figure silently depends on: which processes count as a
program's, that nothing outlives a launch, that every launch starts from the same clean state, and that
the two sides take turns."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


def pids_of_marker(marker):
    """Processes whose command line holds `marker`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return [p for p in found if harness._exists(p)]


class ProcessTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.become_subreaper()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bench-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.marker = f"marker-{os.getpid()}-{time.monotonic_ns()}"

    def sleeper(self, name):
        """A `sleep` whose command line holds `name` (through a link to it), for finding it later."""
        link = os.path.join(self.tmp, name)
        os.symlink(shutil.which("sleep"), link)
        return link

    def start(self, script):
        """sh -c script, with $S a sleep that carries this test's marker."""
        env = dict(os.environ, S=self.sleeper(self.marker))
        proc = subprocess.Popen(["/bin/sh", "-c", script], start_new_session=True, env=env)
        def end():
            if proc.poll() is None:
                harness.end_tree(proc.pid)
            proc.wait()
        self.addCleanup(end)
        return proc

    def test_end_tree_also_ends_processes_that_left_the_group_or_lost_their_parent(self):
        # One child in a session of its own (killing the group misses it), one orphan that the
        # subreaper inherits (walking the tree misses it), one ordinary child.
        proc = self.start('setsid "$S" 300 & ("$S" 300 &); "$S" 300 & wait')
        self.assertTrue(wait_until(lambda: len(pids_of_marker(self.marker)) == 3))
        harness.end_tree(proc.pid)
        self.assertEqual(pids_of_marker(self.marker), [])
        self.assertIsNotNone(proc.wait(timeout=1))
        me = os.getpid()
        self.assertEqual([p for p, parent in harness.parent_map().items()
                          if parent == me and harness._exists(p)], [])

    def test_end_tree_spares_the_processes_it_is_told_to_keep(self):
        keeper = subprocess.Popen([self.sleeper(f"kept-{os.getpid()}"), "300"])
        self.addCleanup(keeper.wait)
        self.addCleanup(keeper.kill)
        proc = self.start('("$S" 300 &); "$S" 300')
        self.assertTrue(wait_until(lambda: len(pids_of_marker(self.marker)) == 2))
        harness.end_tree(proc.pid, keep={keeper.pid})
        proc.wait(timeout=1)
        self.assertIsNone(keeper.poll())
        self.assertEqual(pids_of_marker(self.marker), [])

    def test_tree_follows_parents_of_processes_with_spaces_and_parentheses_in_their_names(self):
        # /proc/<pid>/stat puts the name in parentheses without escaping: "(a) 1 (b)" must not be
        # read as a parent of 1.
        odd = os.path.join(self.tmp, "a) 1 (b")
        os.symlink(shutil.which("sleep"), odd)
        proc = self.start(f'"{odd}" 300 & wait')
        # Until it has run exec, the child still carries the shell's name.
        child = wait_until(lambda: [p for p in harness.process_tree(proc.pid)
                                    if p != proc.pid and harness.process_name(p) == "a) 1 (b"])
        self.assertEqual(len(child), 1)
        self.assertEqual(harness.process_name(child[0]), "a) 1 (b")
        self.assertEqual(harness.parent_map()[child[0]], proc.pid)

    def test_memory_is_summed_over_every_process_of_the_tree(self):
        # Three processes, each with 40 MiB of its own written memory, two of them below the first.
        hold = ("import sys, time; b = bytearray(40 << 20); b[::4096] = b'x' * len(b[::4096]); "
                "open(sys.argv[1], 'w').close(); time.sleep(300)")
        flags = [os.path.join(self.tmp, f"ready{i}") for i in range(3)]
        py = sys.executable
        proc = self.start(f'"{py}" -c "{hold}" {flags[1]} & "{py}" -c "{hold}" {flags[2]} & '
                          f'exec "{py}" -c "{hold}" {flags[0]}')
        self.assertTrue(wait_until(lambda: all(os.path.exists(f) for f in flags), timeout=30))
        pss, count = harness.tree_pss_kib(proc.pid)
        self.assertEqual(count, 3)
        self.assertGreaterEqual(pss, 3 * 40 * 1024)

    def test_a_process_that_is_gone_counts_nothing(self):
        proc = subprocess.Popen(["true"])
        proc.wait()
        self.assertEqual(harness.pss_kib(proc.pid), 0)
        self.assertEqual(harness.tree_pss_kib(proc.pid), (0, 0))


class LaunchTest(unittest.TestCase):
    """Bench.launch under a real Xvfb and D-Bus, with a program that reports what it was given."""

    def test_every_launch_gets_the_same_clean_environment_and_fresh_empty_folders(self):
        os.environ["BENCH_TEST_LEAK"] = "1"
        self.addCleanup(os.environ.pop, "BENCH_TEST_LEAK", None)
        # What the program finds: its environment, every file under its home (the XDG folders are
        # there, empty), its process group, and whether the accessibility bus is already up (as the
        # engine finds it on a desktop). Then it leaves a file behind in its home and in its cache.
        report = ('import os, json, subprocess; e = os.environ; '
                  'files = [os.path.join(d, f) for d, _, fs in os.walk(e["HOME"]) for f in fs]; '
                  'a11y = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", '
                  '"/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"], '
                  'capture_output=True, text=True).stdout; '
                  'print(json.dumps({"env": dict(e), "files": files, "pgid": os.getpgid(0), "a11y": a11y}), '
                  'flush=True); '
                  'open(os.path.join(e["HOME"], "left-behind"), "w").close(); '
                  'open(os.path.join(e["XDG_CACHE_HOME"], "left-behind"), "w").close()')
        seen = []
        work = tempfile.mkdtemp(prefix="bench-test-")
        self.addCleanup(shutil.rmtree, work, True)
        with harness.Bench("selftest", work=work) as bench:
            display = bench.start_display()
            for _ in range(2):
                with bench.launch([sys.executable, "-c", report], display) as program:
                    program.proc.wait(timeout=30)
                    seen.append((json.loads(program.output()), program.pid, program.session.dir))
                self.assertFalse(os.path.exists(seen[-1][2]))
        (first, pid1, _), (second, _, _) = seen
        self.assertEqual(first["files"], [])
        self.assertEqual(second["files"], [])  # nothing the first launch left is there
        self.assertEqual(first["pgid"], pid1)
        self.assertIn("boolean true", first["a11y"])
        self.assertIn("boolean true", second["a11y"])
        self.assertNotIn("BENCH_TEST_LEAK", first["env"])
        self.assertEqual(first["env"]["DISPLAY"], display.name)
        self.assertTrue(first["env"]["DBUS_SESSION_BUS_ADDRESS"].startswith("unix:"))
        self.assertNotEqual(first["env"]["DBUS_SESSION_BUS_ADDRESS"], second["env"]["DBUS_SESSION_BUS_ADDRESS"])
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
            self.assertNotEqual(first["env"][name], second["env"][name])
        varying = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                   "XDG_RUNTIME_DIR", "TMPDIR", "DBUS_SESSION_BUS_ADDRESS"}
        same = lambda env: {k: v for k, v in env.items() if k not in varying and k != "PWD"}  # noqa: E731
        self.assertEqual(same(first["env"]), same(second["env"]))
        # The display is gone with the run.
        self.assertIsNotNone(display.proc.poll())


    def test_without_accessibility_the_bus_is_not_started_and_the_toolkit_told_not_to_ask(self):
        # The same report as above: what the program finds in its session.
        # Asking for the accessibility bus's address, as the engine does, would start it.
        report = ('import os, json, subprocess; '
                  'asked = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", '
                  '"/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True, text=True); '
                  'a11y = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", '
                  '"/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"], '
                  'capture_output=True, text=True).stdout; '
                  'print(json.dumps({"env": dict(os.environ), "a11y": a11y, "address": asked.stdout}), flush=True)')
        work = tempfile.mkdtemp(prefix="bench-test-")
        self.addCleanup(shutil.rmtree, work, True)
        with harness.Bench("selftest", work=work) as bench:
            display = bench.start_display()
            seen = {}
            for accessibility in (False, True):
                with bench.launch([sys.executable, "-c", report], display, accessibility=accessibility) as program:
                    program.proc.wait(timeout=30)
                    seen[accessibility] = json.loads(program.output())
        self.assertIn("boolean false", seen[False]["a11y"])
        self.assertNotIn("unix:", seen[False]["address"])
        self.assertEqual(seen[False]["env"].get("NO_AT_BRIDGE"), "1")
        self.assertIn("boolean true", seen[True]["a11y"])
        self.assertIn("unix:", seen[True]["address"])
        self.assertNotIn("NO_AT_BRIDGE", seen[True]["env"])


class RunTest(unittest.TestCase):
    """Bench.run: a command run to its end while a launched program may be running beside it."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bench-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.marker = f"marker-{os.getpid()}-{time.monotonic_ns()}"
        self.sleep = os.path.join(self.work, self.marker)
        os.symlink(shutil.which("sleep"), self.sleep)

    def test_ends_what_the_command_left_but_not_what_ran_before_it(self):
        with harness.Bench("selftest", work=self.work) as bench:
            display = bench.start_display()
            with bench.launch([self.sleep, "300"], display) as program:
                # The command leaves one child in the background and one orphan behind.
                seconds, out = bench.run(["/bin/sh", "-c", f'"{self.sleep}" 301 & ("{self.sleep}" 302 &); echo done'])
                self.assertEqual(out, "done\n")
                self.assertGreater(seconds, 0)
                self.assertTrue(program.alive())
                self.assertIsNone(display.proc.poll())
                self.assertEqual(pids_of_marker(self.marker), [program.pid])

    def test_a_failing_command_is_a_broken_benchmark_with_its_output(self):
        with harness.Bench("selftest", work=self.work) as bench:
            for argv, expected in (
                    ([sys.executable, "-c", "import sys; print('said'); sys.exit(3)"], ["status 3", "said"]),
                    (["/bin/sh", "-c", f'echo waiting; exec "{self.sleep}" 30'],
                     ["did not end within 0.5 s", "waiting"])):
                with self.subTest(argv=argv[-1]):
                    with self.assertRaises(harness.BenchmarkError) as raised:
                        bench.run(argv, timeout=0.5)
                    for text in expected:
                        self.assertIn(text, str(raised.exception))
                    self.assertEqual(pids_of_marker(self.marker), [])


class RequestLogTest(unittest.TestCase):
    def test_each_look_gives_only_the_lines_completed_since_the_last(self):
        tmp = tempfile.mkdtemp(prefix="bench-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = os.path.join(tmp, "requests.jsonl")
        open(path, "w").close()
        log = harness.RequestLog(path)
        self.assertEqual(log.new(), [])
        with open(path, "a") as f:
            f.write(json.dumps({"path": "/a"}) + "\n" + '{"path": "/b", "ti')
        self.assertEqual(log.new(), [{"path": "/a"}])
        self.assertEqual(log.new(), [])  # the half-written line waits
        with open(path, "a") as f:
            f.write('me": 1}\n' + json.dumps({"path": "/c"}) + "\n")
        self.assertEqual(log.new(), [{"path": "/b", "time": 1}, {"path": "/c"}])


class ProcessesRunningTest(unittest.TestCase):
    def test_finds_processes_by_their_executable_file_not_by_their_name_or_arguments(self):
        tmp = tempfile.mkdtemp(prefix="bench-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        program = os.path.join(tmp, "program")
        shutil.copy(shutil.which("sleep"), program)
        other = os.path.join(tmp, "program-other")
        shutil.copy(shutil.which("sleep"), other)
        started = [subprocess.Popen([program, "300"]), subprocess.Popen([program, "300"]),
                   subprocess.Popen([other, "300"]),
                   # Named after the program, but running sleep.
                   subprocess.Popen(["bash", "-c", f'exec -a "{program}" "{shutil.which("sleep")}" 300'])]
        for proc in started:
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
        sleep = os.path.realpath(shutil.which("sleep"))
        self.assertTrue(wait_until(lambda: os.readlink(f"/proc/{started[3].pid}/exe") == sleep
                                   and len(harness.processes_running(program)) == 2))
        self.assertEqual(sorted(harness.processes_running(program)), sorted(p.pid for p in started[:2]))
        self.assertEqual(harness.processes_running(program, exclude={started[0].pid}), [started[1].pid])


class ScheduleTest(unittest.TestCase):
    def test_warm_up_is_first_then_every_round_has_both_sides_and_they_take_turns_going_first(self):
        order = list(harness.schedule(["a", "b"], rounds=4, warmup=1))
        self.assertEqual(order[:2], [(None, "a"), (None, "b")])
        measured = order[2:]
        for r in range(4):
            self.assertEqual(sorted(side for rr, side in measured if rr == r), ["a", "b"])
        self.assertEqual([measured[2 * r][1] for r in range(4)], ["a", "b", "a", "b"])


class ReportTest(unittest.TestCase):
    def test_a_figure_over_its_goal_as_printed_says_it_missed(self):
        for ratio, goal, judged in ((0.4949, 0.50, "goal ≤ 0.50x"), (0.5049, 0.50, "goal ≤ 0.50x"),
                                    (0.5051, 0.50, "goal ≤ 0.50x: missed"), (3.0, None, "information only")):
            with self.subTest(ratio=ratio, goal=goal):
                line = harness.report_line("update", "1.00 s", ratio, "tools", goal)
                self.assertEqual(line, f"update: 1.00 s, {ratio:.2f}x tools ({judged})")

    def test_a_lower_limit_is_missed_below_it_as_printed(self):
        for ratio, judged in ((0.9651, "goal ≥ 0.97x"), (0.9649, "goal ≥ 0.97x: missed"), (1.5, "goal ≥ 0.97x")):
            with self.subTest(ratio=ratio):
                line = harness.report_line("render frame rate", "30.0 fps", ratio, "bare engine", 0.97, at_least=True)
                self.assertEqual(line, f"render frame rate: 30.0 fps, {ratio:.2f}x bare engine ({judged})")

    def test_the_percentile_is_a_value_of_the_set_that_a_single_stall_reaches_at_a_high_rank(self):
        frames = [16.7] * 99 + [1000.0]
        for values, share, expected in ((frames, 0.99, 16.7), (frames, 0.995, 1000.0), (frames, 1.0, 1000.0),
                                        ([3.0, 1.0, 2.0], 0.5, 2.0), ([5.0], 0.99, 5.0),
                                        ([16.7] * 98 + [900.0, 1000.0], 0.99, 900.0)):
            with self.subTest(values=values[-3:], share=share):
                self.assertEqual(harness.percentile(values, share), expected)
        with self.assertRaises(harness.BenchmarkError):
            harness.percentile([], 0.99)

    def test_the_profile_gives_each_part_its_median_in_order_and_the_sum(self):
        rounds = [harness.intervals(10.0, [("download", 10.2), ("unpacking", 10.6), ("swap", 10.7)]),
                  harness.intervals(20.0, [("download", 20.4), ("move aside", 20.5), ("unpacking", 21.0),
                                           ("swap", 21.1)]),
                  harness.intervals(30.0, [("download", 30.3), ("unpacking", 30.8), ("swap", 30.9)])]
        self.assertEqual(harness.profile_text(rounds),
                         "download 0.300, unpacking 0.500, swap 0.100, move aside 0.100 (sum 1.000 s)")


if __name__ == "__main__":
    unittest.main()
