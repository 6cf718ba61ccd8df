"""Fetching ahead in the real program under Xvfb: 0.2.1 built with the product's setting finds 0.2.2 in its
silent check, fetches, verifies, unpacks and stages it beside the bundle before it offers it, and "Yes" then
restarts into it without a download; "No" keeps the staged copy for the menu's "Yes"; a metered network
keeps the offer first; a staged copy changed on disk before the next start is staged again, never
installed; a program ended during the fetch continues it at its next start. Run by run.py."""

import glob
import os
import signal

import desktop
from fixture import MANIFEST_PATH, plist_version, processes_of, thread_names, tree_snapshot
from world import PATIENCE, ProgramTest, manual_start, wait_until

ARCHIVE = "/dist/Korvanta-0.2.2.app.tar.gz"
PATCH = "/delta/Korvanta-0.2.1-to-0.2.2.kvdelta"


class FetchAhead(ProgramTest):
    def installed_release(self):
        return self.world.fetch_ahead_bundle()

    # --- What a test looks at ---

    def downloads(self):
        return [r for r in self.server.requests() if r["path"].startswith(("/dist/", "/delta/"))]

    def working_folders(self):
        return glob.glob(os.path.join(self.apps, ".Korvanta.app.update-*"))

    def staged_tree(self):
        folders = [f for f in self.working_folders() if os.path.isdir(os.path.join(f, "staged"))]
        return os.path.join(folders[0], "staged") if len(folders) == 1 else None

    def offer_after_staging(self):
        """The offer, which comes once the update is staged: the download is in the server's log already, the
        staged tree beside the bundle, and the installed bundle untouched."""
        before = tree_snapshot(self.bundle)
        self.offer()
        self.assertTrue(self.downloads(), "the offer came before the update was fetched")
        staged = self.staged_tree()
        self.assertIsNotNone(staged, f"nothing staged beside the bundle: {os.listdir(self.apps)}")
        self.assertEqual(plist_version(staged), "0.2.2")
        self.assertEqual(tree_snapshot(self.bundle), before)
        return staged

    def yes_restarts_without_a_download(self):
        self.server.clear_log()
        self.answer_yes_with_the_keyboard()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        restarted = wait_until(lambda: processes_of(self.executable))
        self.assertTrue(restarted, "the new version did not start")
        self.assertEqual(tree_snapshot(self.bundle), tree_snapshot(self.release.bundles["0.2.2"]))
        self.assertTrue(wait_until(lambda: os.listdir(self.apps) == ["Korvanta.app"]), os.listdir(self.apps))
        self.assertEqual(self.downloads(), [], "downloaded after the answer")
        return restarted

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.windows_gone([self.proc.pid])

    # --- The tests ---

    def test_the_silent_check_stages_the_update_before_the_offer_and_yes_restarts_into_it_at_once(self):
        self.offer_after_staging()
        # Nothing of the fetch was visible: the offer is the program's only dialog.
        self.assertEqual([d["labels"][0] for d in desktop.dialogs(self.proc.pid)], ["Orbelune更新"])
        self.assertEqual([r["path"] for r in self.downloads()], [ARCHIVE])
        self.yes_restarts_without_a_download()

    @manual_start
    def test_the_patch_from_this_version_is_what_is_fetched_ahead(self):
        # The patch from the bundle installed here (built with fetching ahead, so not the world's 0.2.1).
        self.release.serve_delta(self.server, previous=self.installed_release())
        self.launch()
        self.offer_after_staging()
        self.assertEqual([r["path"] for r in self.downloads()], [PATCH])
        self.yes_restarts_without_a_download()

    def test_no_keeps_the_staged_copy_and_the_menus_yes_uses_it(self):
        self.offer_after_staging()
        self.dismiss_with(self.offer(), "No")
        self.assertIsNotNone(self.staged_tree(), "the staged copy went with the answer")
        self.check_from_the_menu()
        self.offer()
        self.yes_restarts_without_a_download()

    @manual_start
    def test_a_menu_check_while_the_fetch_runs_offers_at_once_and_yes_joins_the_fetch_with_its_progress(self):
        from desktop_test import progress_windows
        size = os.path.getsize(self.release.archive)
        self.server.route(ARCHIVE, body_file=self.release.archive, rate=size // 10)  # about 10 s
        self.launch()
        self.assertTrue(wait_until(lambda: "korvanta-ahead" in thread_names(self.proc.pid)), "no fetch ahead")
        self.check_from_the_menu()
        self.assertTrue(desktop.press(self.offer(), "Yes"))
        joined = wait_until(lambda: ["正在下载更新…"] in [w["labels"] for w in progress_windows(self.proc.pid)])
        self.assertTrue(joined, "no progress window while the fetch was joined")
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertTrue(wait_until(lambda: processes_of(self.executable)), "the new version did not start")
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertEqual([r["path"] for r in self.downloads()], [ARCHIVE], "a second download")

    @manual_start
    def test_on_a_metered_network_the_offer_comes_first_and_the_download_after_yes(self):
        self.launch(KORVANTA_TEST_METERED="1")
        self.offer()
        self.assertEqual(self.downloads(), [])
        self.assertEqual(self.working_folders(), [])
        self.answer_yes_with_the_keyboard()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertTrue(wait_until(lambda: processes_of(self.executable)), "the new version did not start")
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertEqual([r["path"] for r in self.downloads()], [ARCHIVE])

    def test_a_staged_copy_changed_before_the_next_start_is_staged_again_never_installed(self):
        staged = self.offer_after_staging()
        self.kill()
        resources = os.path.join(staged, "Contents", "Resources")
        changed = next(os.path.join(resources, n) for n in sorted(os.listdir(resources)) if n.endswith(".icns"))
        with open(changed, "ab") as f:
            f.write(b"changed on disk")
        self.server.clear_log()
        self.launch()
        self.offer()
        self.assertEqual([r["path"] for r in self.downloads()], [ARCHIVE], "not staged again")
        self.yes_restarts_without_a_download()

    def test_a_staged_copy_is_used_at_the_next_start_while_it_is_still_the_version_offered(self):
        self.offer_after_staging()
        self.kill()
        self.server.clear_log()
        self.launch()
        self.offer()
        self.assertEqual(self.downloads(), [], "fetched again although it was staged")
        self.yes_restarts_without_a_download()

    def test_a_staged_copy_no_longer_offered_is_removed_once_the_check_answers(self):
        self.offer_after_staging()
        self.kill()
        self.server.route(MANIFEST_PATH, status=204)
        self.launch()
        self.assertIsNotNone(self.first_request(MANIFEST_PATH))
        self.assertTrue(wait_until(lambda: self.working_folders() == []), os.listdir(self.apps))
        self.assertEqual(plist_version(self.bundle), "0.2.1")

    @manual_start
    def test_a_program_ended_during_the_fetch_continues_it_at_the_next_start(self):
        size = os.path.getsize(self.release.archive)
        half = size // 2
        headers = {"ETag": '"release-0.2.2"'}
        self.server.route(ARCHIVE, body_file=self.release.archive, ranges=True, headers=headers, stall_after=half)
        self.launch()
        partial = lambda: next((f for f in glob.glob(os.path.join(self.apps, ".Korvanta.app.update-*", "archive"))
                                if os.path.getsize(f) == half and os.path.exists(f + ".validator")), None)
        self.assertTrue(wait_until(partial), "the fetch did not get halfway")
        self.assertIn("korvanta-ahead", thread_names(self.proc.pid))
        # Ended as a logout ends it: the fetch stops, and what it fetched stays for the next start.
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=PATIENCE)
        self.windows_gone([self.proc.pid])
        kept = os.path.getsize(glob.glob(os.path.join(self.apps, ".Korvanta.app.update-*", "archive"))[0])
        self.server.route(ARCHIVE, body_file=self.release.archive, ranges=True, headers=headers)
        self.server.clear_log()
        self.launch()
        self.offer()
        asked = [{k.lower(): v for k, v in r["headers"].items()}.get("range") for r in self.downloads()]
        self.assertEqual(asked, [f"bytes={kept}-"])
        self.yes_restarts_without_a_download()

    def dismiss_with(self, dialog, button):
        self.assertTrue(desktop.press(dialog, button))
        self.assertTrue(wait_until(lambda: not desktop.dialogs(self.proc.pid)), "the dialog stayed open")
