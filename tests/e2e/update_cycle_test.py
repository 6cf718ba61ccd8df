"""The update cycle of the real program under Xvfb: 0.2.1 offers 0.2.2 from the local update server,
installs it and restarts into it; what the page may call; the failures a person can meet. Dialogs are read
through the accessibility bus and answered as a person would. Run by run.py."""

import os
import plistlib
import re
import shutil
import tempfile

import desktop
from fixture import (MACH_O_PROGRAM, MANIFEST_PATH, plist_version, plist_with, processes_of, thread_names,
                     tree_snapshot)
from world import PATIENCE, ProgramTest, manual_start, wait_until


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")[:-1]


class UpdateCycle(ProgramTest):
    def test_yes_installs_the_new_version_and_restarts_into_it(self):
        page = self.first_request("/chart")
        self.assertIsNotNone(page, "the chart page was not requested")
        self.offer()
        check = next(r for r in self.server.requests() if r["path"] == MANIFEST_PATH)
        headers = {k.lower(): v for k, v in check["headers"].items()}
        self.assertEqual(headers["accept"], "application/json")
        self.assertIn("/0.2.1", headers["user-agent"])
        self.answer_yes_with_the_keyboard()

        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        restarted = wait_until(lambda: processes_of(self.executable))
        self.assertTrue(restarted, "the new version did not start")
        self.assertEqual(cmdline(restarted[0])[1:], self.args)
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertEqual([n for n in os.listdir(self.apps)], ["Korvanta.app"])
        # The new version's own silent check finds nothing newer and shows nothing.
        second = wait_until(lambda: [r for r in self.server.requests() if r["path"] == MANIFEST_PATH and
                                     "/0.2.2" in {k.lower(): v for k, v in r["headers"].items()}["user-agent"]])
        self.assertTrue(second, "the new version made no silent check")
        self.assertTrue(wait_until(lambda: not {"korvanta-check", "korvanta-update"} & set(thread_names(restarted[0]))),
                        "the silent check did not end")
        self.assertEqual(desktop.dialogs(restarted[0]), [])
        self.check_update_log(old=self.proc.pid, new=restarted[0])

    def check_update_log(self, old, new):
        """The update log after an update: in the default state folder (no XDG_STATE_HOME is set), private,
        written by both processes: the check, the version found, the download and the verdict."""
        folder = os.path.join(self.home, ".local/state/com.brevmarkapp.korvanta")
        log = os.path.join(folder, "update.log")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        form = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d+) ([a-z-]+)( .*)?")
        events = []
        for line in lines:
            match = form.fullmatch(line)
            self.assertIsNotNone(match, line)
            events.append((int(match[1]), match[2] + (match[3] or "")))
        text = "\n".join(lines)

        def index(pid, pattern):
            found = [i for i, (p, event) in enumerate(events) if p == pid and re.fullmatch(pattern, event)]
            self.assertTrue(found, f"no line of process {pid} like {pattern!r} in:\n{text}")
            return found[0]

        order = [index(old, "check-started asked=silent"),
                 index(old, "found version=0.2.2 current=0.2.1"),
                 index(old, "answered version=0.2.2 answer=yes"),
                 index(old, r"step-started name=download-archive"),
                 index(old, r"step-ended name=download-archive ms=\d+ result=ok"),
                 index(old, r"fetched what=archive bytes=\d+ url=https://127\.0\.0\.1:\d+/dist/\S+\.tar\.gz"),
                 index(old, r"step-ended name=verify ms=\d+ result=ok"),
                 index(old, r"step-ended name=replace ms=\d+ result=ok"),
                 index(old, "installed version=0.2.2"),
                 index(old, "handover-started version=0.2.2"),
                 index(new, "told-ready version=0.2.2"),
                 index(old, "verdict verdict=works version=0.2.2 seen=ready")]
        self.assertEqual(order, sorted(order), text)
        index(new, "up-to-date")
        self.assertNotIn("error", [event.split()[0] for _, event in events], text)

    def test_a_second_start_during_the_hand_over_leaves_one_new_version_running(self):
        # A person who sees the window go starts the program again. Whichever process gets the single
        # instance, the new version or that second start (both from the new bundle), the update is judged to
        # work, the old bundle goes, and one instance of 0.2.2 runs, showing no failure.
        self.assertIsNotNone(self.first_request("/chart"))
        self.pages.clear_log()
        first = self.proc
        self.answer_yes_with_the_keyboard()
        self.assertTrue(wait_until(lambda: plist_version(self.bundle) == "0.2.2", step=0.02), "nothing was installed")
        # The old window goes as the hand-over begins: that is when a person would start the program.
        self.assertTrue(wait_until(lambda: not desktop.visible_windows(self.desktop.env, "Orbelune"), step=0.02))
        second = self.launch()
        self.assertEqual(first.wait(timeout=PATIENCE), 0)
        survivors = wait_until(lambda: (lambda p: p if len(p) == 1 else None)(processes_of(self.executable)))
        self.assertTrue(survivors, f"not one instance: {processes_of(self.executable)}")
        self.assertTrue(wait_until(lambda: os.listdir(self.apps) == ["Korvanta.app"]), os.listdir(self.apps))
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertIsNotNone(self.first_request("/chart"), "the surviving instance shows no chart")
        self.assertEqual([d for d in desktop.dialogs(survivors[0]) if d["labels"][:1] != ["Orbelune更新"]], [])
        if second.poll() is not None:
            self.assertEqual(second.returncode, 0)

    def test_the_page_gets_no_native_command(self):
        reports = wait_until(lambda: (lambda r: r if len(r) >= 7 else None)(self.pages.reports()))
        self.assertIsNotNone(reports, f"page reports missing: {self.pages.reports()}")
        self.assertEqual(reports["loaded"], {"isKorvanta": True, "hasInvoke": True})
        self.assertEqual(reports["alert"], {"type": "undefined"})
        refused = lambda ident: {"kind": "rejected", "value": f"Command {ident} not allowed by ACL"}
        self.assertEqual(reports["confirm"], refused("plugin:dialog|confirm"))
        self.assertEqual(reports["print"], refused("plugin:webview|print"))
        self.assertEqual(reports["open"], refused("plugin:dialog|open"))
        self.assertEqual(reports["second-bar"], refused("plugin:updater|check|extra"))
        self.assertEqual(reports["app-command"], {"kind": "rejected", "value": "Command chart_refresh not found"})
        self.assertEqual([d for d in desktop.dialogs(self.proc.pid) if d["labels"][:1] != ["Orbelune更新"]], [])

    def test_no_keeps_everything_as_it_was(self):
        dialog = self.offer()
        self.assertTrue(desktop.press(dialog, "No"))
        self.assertTrue(wait_until(lambda: not desktop.dialogs(self.proc.pid)), "the offer stayed open")
        # Asked again from the menu, it offers the same version again: nothing was downloaded meanwhile.
        self.check_from_the_menu()
        self.assertTrue(desktop.press(self.offer(), "No"))
        self.assertIsNone(self.proc.poll())
        self.assertEqual(plist_version(self.bundle), "0.2.1")
        self.assertFalse(any(r["path"].startswith("/dist/") for r in self.server.requests()))

    def test_a_tampered_archive_is_refused_and_the_old_version_keeps_running(self):
        self.server.route("/dist/Korvanta-0.2.2.app.tar.gz", body_file=self.release.tampered)
        before = open(self.executable, "rb").read()
        self.offer()
        self.answer_yes_with_the_keyboard()
        failed = wait_until(lambda: next((d for d in desktop.dialogs(self.proc.pid)
                                          if d["labels"][1:2] == ["更新安装失败：The signature verification failed"]), None))
        self.assertIsNotNone(failed, "no install-failed dialog")
        self.assertIsNone(self.proc.poll())
        self.assertEqual(plist_version(self.bundle), "0.2.1")
        self.assertEqual(open(self.executable, "rb").read(), before)

    @manual_start
    def test_menu_command_reports_up_to_date_and_check_failures(self):
        self.server.route(MANIFEST_PATH, status=204)  # before the start: the silent check offers nothing
        self.launch()
        self.assertIsNotNone(self.first_request("/chart"))
        items = wait_until(lambda: [n for role, n, _ in desktop.menu_items(self.proc.pid) if role == "menu item"])
        self.assertEqual(items, ["检查更新…"])
        self.assertTrue(desktop.activate_menu_item(self.proc.pid, "检查更新…"))
        up_to_date = desktop.wait_for_dialog(self.proc.pid, "检查更新")
        self.assertIsNotNone(up_to_date)
        self.assertEqual(up_to_date["labels"][1], "当前已是最新版本。")
        self.assertTrue(desktop.press(up_to_date, up_to_date["button_names"][0]))

        # Nothing answers at the endpoint any more: the connection breaks, or it stays open in silence
        # (given up after the build's stall limit).
        for broken, text in (({"break_after": 0}, "error decoding response body"),
                             ({"stall": True}, "error sending request")):
            self.server.route(MANIFEST_PATH, **broken)
            self.assertTrue(desktop.activate_menu_item(self.proc.pid, "检查更新…"))
            failed = wait_until(lambda: next((d for d in desktop.dialogs(self.proc.pid)
                                              if d["labels"][1:2] and d["labels"][1].startswith("检查更新失败：")), None))
            self.assertIsNotNone(failed, f"no check-failed dialog for {broken}")
            self.assertEqual(failed["labels"][0], "检查更新")
            self.assertEqual(failed["labels"][1], f"检查更新失败：{text} for url ({self.server.base}{MANIFEST_PATH})")
            self.dismiss(failed)

    @manual_start
    def test_an_executable_outside_a_bundle_is_never_offered_an_update(self):
        folder = os.path.join(self.apps, "bin")
        os.makedirs(folder)
        shutil.copy2(self.executable, os.path.join(folder, "korvanta"))
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("a file of the person's own\n")
        before = tree_snapshot(self.apps)
        self.launch(os.path.join(folder, "korvanta"))
        self.assertIsNotNone(self.first_request("/chart"))
        # The page is asked for only once the start-up has started the silent check's thread; that thread
        # waits, hands over to a flow thread and ends, and the flow ends with the check.
        self.assertTrue(wait_until(lambda: not {"korvanta-check", "korvanta-update"} & set(thread_names(self.proc.pid))),
                        "the silent check did not end")
        self.assertFalse([r for r in self.server.requests() if r["path"] == MANIFEST_PATH])
        self.assertEqual(desktop.dialogs(self.proc.pid), [])
        self.manual_check_fails_with("Failed to determine updater package extract path.")
        self.assertFalse([r for r in self.server.requests() if r["path"] == MANIFEST_PATH])
        self.assertEqual(tree_snapshot(self.apps), before)

    @manual_start
    def test_an_endless_manifest_is_cut_and_the_program_lives_on(self):
        self.server.route(MANIFEST_PATH, endless=True)
        self.launch()
        self.assertIsNotNone(self.first_request(MANIFEST_PATH))  # the silent check
        self.manual_check_fails_with(f"The update manifest at {self.server.base}{MANIFEST_PATH} is larger than "
                                     f"4 MiB, so it was not read")
        self.assertIsNone(self.proc.poll())
        self.assertLess(rss_mib(self.proc.pid), 400)

    @manual_start
    def test_with_the_temporary_directory_on_a_tmpfs_the_update_installs_and_restarts(self):
        tmp = tempfile.mkdtemp(prefix="korvanta-e2e-tmp-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.assertNotEqual(os.stat(tmp).st_dev, os.stat(self.apps).st_dev)
        self.launch(TMPDIR=tmp)
        self.offer()
        self.answer_yes_with_the_keyboard()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        restarted = wait_until(lambda: processes_of(self.executable))
        self.assertTrue(restarted, "the new version did not start")
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertEqual(os.listdir(self.apps), ["Korvanta.app"])
        self.assertEqual(os.listdir(tmp), [])

    @manual_start
    def test_unstartable_merged_or_foreign_archives_are_refused_and_nothing_changes(self):
        self.server.route(MANIFEST_PATH, status=204)
        self.launch()
        # The silent check has nothing to offer; it must be over before the menu checks begin.
        self.assertIsNotNone(self.first_request(MANIFEST_PATH))
        good = self.release.bundle_entries()
        plist = next(data for path, data, _ in good if path == "Korvanta.app/Contents/Info.plist")
        executable = "Korvanta.app/Contents/MacOS/korvanta"
        identifier = plistlib.loads(plist)["CFBundleIdentifier"]
        cases = {
            "empty-folder": ([("Korvanta.app", None, 0o755)], "The update holds no readable Contents/Info.plist"),
            "no-info-plist": ([e for e in good if e[0] != "Korvanta.app/Contents/Info.plist"],
                              "The update holds no readable Contents/Info.plist"),
            "missing-executable": ([e if e[0] != "Korvanta.app/Contents/Info.plist" else
                                    (e[0], plist_with(plist, CFBundleExecutable="korvanta-gone"), e[2]) for e in good],
                                   "The update's executable Contents/MacOS/korvanta-gone is missing or not an "
                                   "executable file"),
            "not-executable": ([e if e[0] != executable else (e[0], e[1], 0o644) for e in good],
                               "The update's executable Contents/MacOS/korvanta is missing or not an executable file"),
            "two-folders": (good + [("Other.app", None, 0o755), ("Other.app/Contents/Info.plist", plist, 0o644)],
                            "The update archive holds more than one top-level folder (`Korvanta.app` and "
                            "`Other.app`); it must hold exactly one, the application bundle"),
            # Genuine, signed, and not this release of this program for this machine: each differs from the
            # real 0.2.2 in one point.
            "another-version": ([e if e[0] != "Korvanta.app/Contents/Info.plist" else
                                 (e[0], plist_with(plist, CFBundleShortVersionString="0.2.3"), e[2]) for e in good],
                                "The update's bundle version (CFBundleShortVersionString) is 0.2.3, but the update "
                                "is version 0.2.2"),
            "another-product": ([e if e[0] != "Korvanta.app/Contents/Info.plist" else
                                 (e[0], plist_with(plist, CFBundleIdentifier="com.example.other"), e[2]) for e in good],
                                "The update's bundle identifier (CFBundleIdentifier) is com.example.other, but this "
                                f"program's is {identifier}"),
            "for-macos": ([e if e[0] != executable else (e[0], MACH_O_PROGRAM, 0o755) for e in good],
                          "The update's executable Contents/MacOS/korvanta is not a program this computer can start: "
                          "it is a Mach-O file, a program for macOS"),
        }
        before = tree_snapshot(self.bundle)
        for name, (entries, text) in cases.items():
            with self.subTest(name):
                manifest = self.release.signed_release(name, entries)
                self.server.route(MANIFEST_PATH, body_file=manifest)
                self.server.route(f"/dist/{name}.tar.gz", body_file=self.release.broken[name])
                self.check_from_the_menu()
                offer = self.offer()
                self.assertTrue(desktop.press(offer, "Yes"))
                failed = wait_until(lambda: next((d for d in desktop.dialogs(self.proc.pid)
                                                  if d["labels"][1:2] and d["labels"][1].startswith("更新安装失败：")),
                                                 None))
                self.assertIsNotNone(failed, "no install-failed dialog")
                self.assertEqual(failed["labels"][1], "更新安装失败：" + text)
                self.dismiss(failed)
                self.assertIsNone(self.proc.poll())
                self.assertEqual(tree_snapshot(self.bundle), before)
                self.assertEqual(os.listdir(self.apps), ["Korvanta.app"])


