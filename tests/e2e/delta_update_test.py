"""Delta updates in the real program under Xvfb: 0.2.1 updates to 0.2.2 through the patch the maker's
tooling made, and never asks for the full archive; a patch that does not serve ends in the full archive
within the same update; and 0.2.1 as it was released before programs knew patches reads the same
manifest and takes the archive. Run by run.py."""

import os
import shutil

from fixture import plist_version, processes_of, tree_snapshot
from world import PATIENCE, ProgramTest, manual_start, wait_until
from prerequisite import require  # noqa: E402 (tests/support is on the path once world is imported)

PATCH = "/delta/Korvanta-0.2.1-to-0.2.2.kvdelta"
ARCHIVE = "/delta/Korvanta-0.2.2.app.tar.gz"


class DeltaUpdate(ProgramTest):
    def setUp(self):
        super().setUp()
        self.release.serve_delta(self.server)

    def installs_and_restarts(self):
        self.offer()
        self.answer_yes_with_the_keyboard()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        restarted = wait_until(lambda: processes_of(self.executable))
        self.assertTrue(restarted, "the new version did not start")
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        self.assertEqual(tree_snapshot(self.bundle), tree_snapshot(self.release.bundles["0.2.2"]))
        self.assertEqual(os.listdir(self.apps), ["Korvanta.app"])
        # The new version runs and its own silent check is made: the hand-over is done.
        self.assertTrue(wait_until(lambda: len(self.manifest_requests()) >= 2), "the new version made no check")
        return restarted

    def paths_asked_for(self):
        return [r["path"] for r in self.server.requests()]

    @manual_start
    def test_yes_installs_through_the_patch_and_the_archive_is_never_asked_for(self):
        self.launch()
        self.installs_and_restarts()
        asked = self.paths_asked_for()
        self.assertIn(PATCH, asked)
        self.assertNotIn(ARCHIVE, asked)

    @manual_start
    def test_a_modified_installed_bundle_updates_through_the_archive_in_the_same_update(self):
        resources = os.path.join(self.bundle, "Contents", "Resources")
        icon = next(os.path.join(resources, n) for n in sorted(os.listdir(resources)) if n.endswith(".icns"))
        with open(icon, "ab") as f:
            f.write(b"changed by someone")
        self.launch()
        self.installs_and_restarts()
        asked = self.paths_asked_for()
        self.assertLess(asked.index(PATCH), asked.index(ARCHIVE))


class ReleasedBeforePatches(ProgramTest):
    """The manifest with "patches" read by 0.2.1 as it was released before them."""

    @manual_start
    def test_the_release_before_patches_ignores_them_and_takes_the_archive(self):
        built = self.release.released_before_patches()
        require(built, "the source tree's git history, to build 0.2.1 as released before patches")
        shutil.rmtree(self.bundle)
        shutil.copytree(built, self.bundle, symlinks=True)
        self.release.serve_delta(self.server)
        self.launch()
        self.offer()
        self.answer_yes_with_the_keyboard()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertTrue(wait_until(lambda: processes_of(self.executable)), "the new version did not start")
        self.assertEqual(plist_version(self.bundle), "0.2.2")
        asked = [r["path"] for r in self.server.requests()]
        self.assertIn(ARCHIVE, asked)
        self.assertNotIn(PATCH, asked)
