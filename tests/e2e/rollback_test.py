"""A new version that does not start is replaced by the one that did: the old process watches the new one,
puts its bundle back when the new one ends first, and keeps running; the failed version is not offered
again by the silent check. Releases made with the maker's tooling. Run by run.py."""

import os
import shutil
import tempfile

import desktop
from fixture import MANIFEST_PATH, plist_version, processes_of, thread_names, tree_snapshot
from world import PATIENCE, ProgramTest, manual_start, wait_until

KEPT = "; the previous version was kept."


def child_names(pid):
    """The command names of a process's children."""
    names = []
    for child in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{child}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
            names.append(stat[stat.find("(") + 1:stat.rfind(")")])
    return names


def elf_header_without_a_program(program):
    """The ELF header of `program` (a real program of this machine), saying that no program headers follow."""
    with open(program, "rb") as f:
        header = bytearray(f.read(64))
    phnum = 56 if header[4] == 2 else 44  # e_phnum, in a 64-bit or a 32-bit header
    header[phnum:phnum + 2] = b"\0\0"
    return bytes(header)


class Rollback(ProgramTest):
    def serve_variant(self, name, executable):
        """0.2.2 with `executable` in place of the program, offered from now on. Before the program starts:
        its silent check must never find the ordinary 0.2.2."""
        manifest = self.release.release_variant(name, executable)
        self.server.route(MANIFEST_PATH, body_file=manifest)
        self.server.route(f"/variants/{name}/Korvanta-0.2.2.app.tar.gz", body_file=self.release.variants[name])

    def install_variant(self, name, executable):
        """Starts 0.2.1, which offers and installs a 0.2.2 whose executable is `executable`; returns the
        install-failed dialog."""
        self.serve_variant(name, executable)
        self.launch()
        self.assertIsNotNone(self.first_request("/chart"))
        # From here on a request for the page comes from the window the roll-back brings back.
        self.pages.clear_log()
        self.assertTrue(desktop.press(self.offer(), "Yes"))
        failed = self.dialog_starting_with("更新安装失败：")
        self.assertIsNotNone(failed, "no install-failed dialog")
        return failed

    def install_a_silent_version(self):
        """Starts 0.2.1 with a temporary directory of its own and installs a 0.2.2 that runs but never says
        it is ready (a version without that support); returns the temporary directory."""
        tmp = tempfile.mkdtemp(prefix="korvanta-e2e-tmp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.serve_variant("silent", b"#!/bin/sh\nsleep 60\n")
        self.launch(TMPDIR=tmp)
        self.assertTrue(desktop.press(self.offer(), "Yes"))
        return tmp

    def expect_rolled_back(self, failed, what, before):
        self.assertEqual(failed["labels"][1], "更新安装失败：" + what + KEPT)
        self.assertIsNone(self.proc.poll(), "the old program must keep running")
        self.assertEqual(tree_snapshot(self.bundle), before, "the old bundle must be back byte for byte")
        self.assertEqual(os.listdir(self.apps), ["Korvanta.app"])
        # Its window is back, with the page loaded again.
        self.assertTrue(wait_until(lambda: desktop.visible_windows(self.desktop.env, "Orbelune")), "no window")
        self.dismiss(failed)

    @manual_start
    def test_a_version_that_exits_at_once_is_rolled_back(self):
        before = tree_snapshot(self.bundle)
        failed = self.install_variant("exits", b"#!/bin/sh\nexit 1\n")
        self.expect_rolled_back(failed, "The new version 0.2.2 ended with exit status 1 while it started", before)
        self.assertTrue(wait_until(lambda: self.first_request("/chart", timeout=1)), "the page was not loaded again")

        # The next start's silent check stays quiet about 0.2.2; the menu still offers it.
        self.proc.kill()
        self.proc.wait()
        self.server.clear_log()
        self.launch()
        self.assertTrue(wait_until(lambda: self.manifest_requests()), "no silent check")
        self.assertTrue(wait_until(lambda: not {"korvanta-check", "korvanta-update"} & set(thread_names(self.proc.pid))),
                        "the silent check did not end")
        self.assertEqual(desktop.dialogs(self.proc.pid), [])
        self.check_from_the_menu()
        self.offer()

    @manual_start
    def test_a_version_killed_while_it_starts_is_rolled_back(self):
        before = tree_snapshot(self.bundle)
        failed = self.install_variant("killed", b"#!/bin/sh\nsleep 1\nkill -KILL $$\n")
        self.expect_rolled_back(failed, "The new version 0.2.2 was ended by signal 9 (Killed) while it started",
                                before)

    @manual_start
    def test_a_version_that_cannot_be_started_is_rolled_back(self):
        # The header of this machine's program with nothing behind it: it passes the installation's check of
        # the executable (an ELF file of this machine), and the system still cannot start it.
        before = tree_snapshot(self.bundle)
        failed = self.install_variant("not-a-program", elf_header_without_a_program(self.executable))
        self.expect_rolled_back(failed, "The new version 0.2.2 could not be started: Exec format error (os error 8)",
                                before)

    @manual_start
    def test_a_working_version_takes_over_and_the_old_bundle_goes(self):
        tmp = tempfile.mkdtemp(prefix="korvanta-e2e-tmp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.launch(TMPDIR=tmp)
        self.assertTrue(desktop.press(self.offer(), "Yes"))
        # The new version says it is ready long before the limit; then the old process ends.
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(len(processes_of(self.executable)), 1)
        self.assertEqual(os.listdir(self.apps), ["Korvanta.app"])
        self.assertEqual(os.listdir(tmp), [], "the old bundle was left behind")

    @manual_start
    def test_a_version_that_never_says_it_is_ready_is_kept_once_it_runs_long_enough(self):
        # A version without the readiness signal: it is judged by the time limit alone.
        tmp = self.install_a_silent_version()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertEqual(os.listdir(tmp), [])

    @manual_start
    def test_when_the_watching_process_dies_the_new_version_confirms_itself_once_it_runs(self):
        tmp = self.install_a_silent_version()
        # While it watches, the old bundle waits in a working folder beside the bundle (never in the
        # temporary directory, which a reboot may empty); then the old process is killed.
        folders = wait_until(lambda: [n for n in os.listdir(self.apps) if n.startswith(".Korvanta.app.update-")
                                      and os.path.isdir(os.path.join(self.apps, n, "previous"))])
        self.assertTrue(folders, "no old bundle waiting")
        kept = os.path.join(self.apps, folders[0])
        # It has stepped aside: no window, and no web engine process holding the website data store.
        self.assertTrue(wait_until(lambda: not [c for c in child_names(self.proc.pid) if c.startswith("WebKit")]),
                        child_names(self.proc.pid))
        self.assertFalse(desktop.visible_windows(self.desktop.env, "Orbelune"))
        self.proc.kill()
        self.proc.wait()
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertEqual(tree_snapshot(os.path.join(kept, "previous")), tree_snapshot(self.release.bundles["0.2.1"]))
        self.assertTrue(os.path.exists(os.path.join(kept, "handover")), "no record of the unjudged hand-over")
        self.assertEqual(os.listdir(tmp), [])
        # The next start of the new version, once it runs, confirms itself: nobody is left to watch it. (The
        # silent version stands for one that reached the disk; the real 0.2.2's program takes its place in the
        # same bundle.)
        shutil.copy2(os.path.join(self.release.bundles["0.2.2"], "Contents", "MacOS", "korvanta"), self.executable)
        self.server.route(MANIFEST_PATH, status=204)
        self.launch(TMPDIR=tmp)
        self.assertTrue(wait_until(lambda: os.listdir(self.apps) == ["Korvanta.app"]), os.listdir(self.apps))
        self.assertEqual(plist_version(self.bundle), "0.2.2")
