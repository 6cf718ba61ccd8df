"""When the real program offers an update besides the check at start-up: again and again while it runs (a
build that checks every few seconds), never a version the person declined in the same run, and, for a
phased release, only once this install's turn has come, unless the person asks from the menu. Run by run.py."""

import datetime
import json
import os
import plistlib
import shutil

import desktop
from fixture import MANIFEST_PATH, run, thread_names
from world import ProgramTest, manual_start, wait_until


class UpdateSchedule(ProgramTest):
    def data_file(self, name):
        with open(os.path.join(self.bundle, "Contents", "Info.plist"), "rb") as f:
            identifier = plistlib.load(f)["CFBundleIdentifier"]
        return os.path.join(self.home, ".local", "share", identifier, name)

    def fraction_file(self):
        return self.data_file("phased-release-fraction")

    def keep_fraction(self, text):
        os.makedirs(os.path.dirname(self.fraction_file()), exist_ok=True)
        with open(self.fraction_file(), "w") as f:
            f.write(text)

    def publish(self, name, **changes):
        """Serves the release's manifest with `changes` to its members, written to a file of the test's own."""
        with open(self.release.manifest, encoding="utf-8") as f:
            manifest = json.load(f)
        manifest.update(changes)
        path = os.path.join(self.apps, f"{name}.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False)
        self.server.route(MANIFEST_PATH, body_file=path, headers={"Content-Type": "application/json"})

    def checks_done(self, count):
        """At least `count` manifest requests, and no check or flow thread left: any offer they made is open."""
        return (len(self.manifest_requests()) >= count and
                not {"korvanta-check", "korvanta-update"} & set(thread_names(self.proc.pid)))

    def offer_of(self, version):
        dialog = self.dialog_starting_with(f"发现新版本 {version}。")
        self.assertIsNotNone(dialog, f"no offer of {version}")
        return dialog

    def decline(self, dialog):
        self.assertTrue(desktop.press(dialog, "No"))
        self.assertTrue(wait_until(lambda: not desktop.dialogs(self.proc.pid)), "the offer stayed open")

    # --- Checks while the program runs ---

    @manual_start
    def test_a_version_published_while_it_runs_is_offered_once_and_a_newer_one_again(self):
        shutil.rmtree(self.bundle)
        run("cp", "-a", self.world.periodic_bundle(), self.bundle)
        self.server.route(MANIFEST_PATH, status=204)
        self.launch()
        # The check at start-up and one while running find nothing, and show nothing.
        self.assertTrue(wait_until(lambda: self.checks_done(2)), "no check while running")
        self.assertEqual(desktop.dialogs(self.proc.pid), [])

        self.publish("0.2.2")
        self.decline(self.offer())
        # The checks that follow find 0.2.2 again and leave it alone.
        seen = len(self.manifest_requests())
        self.assertTrue(wait_until(lambda: self.checks_done(seen + 2)), "the checks stopped")
        self.assertEqual(desktop.dialogs(self.proc.pid), [])

        # A newer version is offered by the next check; declined too, it is still offered from the menu.
        self.publish("0.2.3", version="0.2.3")
        self.decline(self.offer_of("0.2.3"))
        seen = len(self.manifest_requests())
        self.assertTrue(wait_until(lambda: self.checks_done(seen + 2)), "the checks stopped")
        self.assertEqual(desktop.dialogs(self.proc.pid), [])
        self.check_from_the_menu()
        self.decline(self.offer_of("0.2.3"))
        self.assertIsNone(self.proc.poll())

    # --- Phased releases ---

    @manual_start
    def test_a_phase_that_has_not_reached_this_install_is_offered_only_from_the_menu(self):
        # Half-way through a 10-day phase that started at pub_date (now): this install's turn is in 5 days.
        self.keep_fraction("0.5\n")
        self.publish("phased", phased_release={"days": 10})
        self.launch()
        self.assertTrue(wait_until(lambda: self.checks_done(1)), "the silent check did not end")
        self.assertEqual(desktop.dialogs(self.proc.pid), [])
        self.check_from_the_menu()
        self.decline(self.offer())
        with open(self.fraction_file()) as f:
            self.assertEqual(f.read(), "0.5\n", "the kept fraction was replaced")

    @manual_start
    def test_a_phase_that_has_reached_this_install_is_offered_by_the_silent_check(self):
        started = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=6)
        self.keep_fraction("0.5\n")
        self.publish("phased", phased_release={"days": 10, "start_date": started.strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.launch()
        self.decline(self.offer())

    @manual_start
    def test_an_install_without_a_fraction_draws_one_and_keeps_it(self):
        # Every install's turn has come 11 days into a 10-day phase, whatever fraction it draws.
        started = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=11)
        self.publish("phased", phased_release={"days": 10, "start_date": started.strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.assertFalse(os.path.exists(self.fraction_file()))
        self.launch()
        self.decline(self.offer())
        with open(self.fraction_file()) as f:
            kept = f.read()
        self.assertTrue(kept.endswith("\n") and 0 <= float(kept) < 1, kept)
