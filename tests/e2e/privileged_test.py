"""The administrator path attacked: a system-wide, root-owned install of 0.2.1, updated by a user through a
stand-in for pkexec (privileged/stand_in_pkexec.c, setuid root) that lets a process of that user act while
the "prompt" is open, before it starts the installed program's privileged step as root. Whatever the user
does (changes the archive it downloaded, plants links, speaks to the step itself with arguments and input of
its own, or stops writing to it), the result is the genuine signed 0.2.2 installed or a clear refusal, and
nothing outside the bundle changes owner or mode. The root step killed at each of its pause points leaves a
complete bundle, and the next install settles what it left.

The user's side is the install driver of the test build (tests/updater/install_driver.cpp): the
updater library's own download, verification and administrator session. Runs as root, with the world's
0.2.1 and 0.2.2 built with their pause points. Run by run.py."""

import base64
import json
import os
import plistlib
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from fixture import MACH_O_PROGRAM, plist_with, tree_snapshot
import world as the_world
from world import PATIENCE, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from prerequisite import require  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_USER = "korvanta-tester"
STEP_ARGUMENT = "--korvanta-install-as-administrator"
EXECUTABLE = "Contents/MacOS/korvanta"


def as_user(uid, gid):
    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return drop


def owners_and_modes(root):
    """Owner, group and mode of every path below root (and root itself)."""
    out = {".": os.lstat(root)[stat.ST_UID:stat.ST_GID + 1] + (os.lstat(root).st_mode,)}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (st.st_uid, st.st_gid, st.st_mode)
    return out


def stopped_steps():
    """Privileged steps that are stopped (at their pause point). Found by their argument, not their parent:
    the user's side may already have ended, and after the swap the executable has another name."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if state == "T" and STEP_ARGUMENT.encode() in arguments:
            found.append(int(pid))
    return found


class PrivilegedStep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.geteuid() == 0, "root, to install a root-owned bundle and a setuid stand-in for pkexec")
        require(getattr(the_world.ARGS, "install_driver", None), "the install driver of the test build (--install-driver)")
        try:
            pwd.getpwnam(TEST_USER)
        except KeyError:
            # The desktop install's test and the installer's make the same user; whichever comes first does.
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", TEST_USER],
                           capture_output=True)
        user = pwd.getpwnam(TEST_USER)
        cls.uid, cls.gid = user.pw_uid, user.pw_gid
        cls.world = the_world.world()
        cls.release = cls.world.release
        # Root's tools, where the user can run them and change nothing: /tmp is sticky and root's.
        cls.tools = tempfile.mkdtemp(prefix="korvanta-root-tools-")
        os.chmod(cls.tools, 0o755)
        cls.pkexec = os.path.join(cls.tools, "pkexec")
        subprocess.run(["cc", "-O1", "-o", cls.pkexec, os.path.join(HERE, "privileged", "stand_in_pkexec.c")],
                       check=True)
        os.chmod(cls.pkexec, 0o4755)
        cls.driver = os.path.join(cls.tools, "install_driver")
        shutil.copy(getattr(the_world.ARGS, "install_driver", None), cls.driver)
        os.chmod(cls.driver, 0o755)
        cls.ca = os.path.join(cls.tools, "ca.pem")
        shutil.copy(cls.world.updates.ca, cls.ca)
        os.chmod(cls.ca, 0o644)
        with open(cls.release.manifest) as f:
            cls.signature = json.load(f)["platforms"]["darwin-x86_64-app"]["signature"]
        cls.new_bundle = tree_snapshot(cls.release.bundles["0.2.2"])
        cls.old_bundle = tree_snapshot(cls.release.bundles["0.2.1"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tools, ignore_errors=True)

    def setUp(self):
        self.world.serve()
        self.server = self.world.updates
        # The system-wide install: every folder above the executable root's and closed to others.
        self.system = tempfile.mkdtemp(prefix="korvanta-system-")
        os.chmod(self.system, 0o755)
        self.apps = os.path.join(self.system, "Applications")
        os.mkdir(self.apps, 0o755)
        self.bundle = os.path.join(self.apps, "Korvanta.app")
        subprocess.run(["cp", "-a", self.release.bundles["0.2.1"], self.bundle], check=True)
        subprocess.run(["chown", "-R", "root:root", self.bundle], check=True)
        # A file of root's that a link planted by the user could point the step at.
        self.canary = os.path.join(self.system, "secret")
        with open(self.canary, "w") as f:
            f.write("root's own\n")
        os.chmod(self.canary, 0o600)
        # The user's own home and temporary folder.
        self.home = tempfile.mkdtemp(prefix="korvanta-user-")
        os.makedirs(os.path.join(self.home, "tmp"))
        subprocess.run(["chown", "-R", f"{self.uid}:{self.gid}", self.home], check=True)
        self.before = owners_and_modes(self.system)

    def tearDown(self):
        shutil.rmtree(self.system, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)

    # --- The user's side ---

    def user_env(self, **extra):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "TMPDIR": os.path.join(self.home, "tmp"),
               "XDG_DATA_HOME": os.path.join(self.home, ".local/share")}
        env.update({name: value for name, value in extra.items() if value is not None})
        return env

    def start_install(self, attack=None, pause_at=None, prompt_answer=None, ahead=None):
        """The driver, as the user, installing 0.2.2 over the root-owned 0.2.1 through the stand-in (staged
        first into the folder `ahead`, as a fetch ahead does, when given)."""
        command = [self.driver, "--location", self.bundle, *(["--ahead", ahead] if ahead else []),
                   "--url", f"{self.server.base}/dist/Korvanta-0.2.2.app.tar.gz", "--ca", self.ca,
                   "--pubkey", self.release.pubkey, "--signature", self.signature, "--version", "0.2.2",
                   "--lock", os.path.join(self.home, "update.lock"), "--prompt", self.pkexec]
        env = self.user_env(KORVANTA_ATTACK=attack, KORVANTA_PAUSE_AT=pause_at, KORVANTA_PROMPT_ANSWER=prompt_answer)
        return subprocess.Popen(command, env=env,
                                cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, preexec_fn=as_user(self.uid, self.gid))

    def install(self, attack=None, prompt_answer=None):
        driver = self.start_install(attack, prompt_answer=prompt_answer)
        out, _ = driver.communicate(timeout=PATIENCE)
        return driver.returncode, out

    def run_step_as_user(self, arguments, stdin_bytes):
        """The user's own process talking to the installed program's step through the stand-in."""
        step = subprocess.run([self.pkexec, os.path.join(self.bundle, EXECUTABLE)] + arguments,
                              input=stdin_bytes, capture_output=True, env=self.user_env(), cwd=self.home,
                              timeout=PATIENCE, preexec_fn=as_user(self.uid, self.gid))
        return step.returncode, step.stdout.decode(errors="replace")

    # --- What must hold ---

    def assert_genuine_or_refused(self, status, out):
        """The new bundle, genuine and root's, after "installed"; or the old one, untouched, after a refusal.
        Either way nothing outside the bundle changed owner or mode, and no working folder is left."""
        bundle = tree_snapshot(self.bundle)
        if "installed" in out.splitlines():
            self.assertEqual(status, 0, out)
            self.assertEqual(bundle, self.new_bundle, out)
        else:
            self.assertNotEqual(status, 0, out)
            self.assertTrue("refused" in out or "error:" in out, out)
            self.assertEqual(bundle, self.old_bundle, out)
        self.assertTrue(all(owner == (0, 0) for owner in
                            ((u, g) for u, g, _ in owners_and_modes(self.bundle).values())), out)
        after = owners_and_modes(self.system)
        outside = {path: value for path, value in after.items() if not path.startswith("Applications/Korvanta.app")}
        before = {path: value for path, value in self.before.items()
                  if not path.startswith("Applications/Korvanta.app")}
        self.assertEqual(outside, before, out)
        self.assertEqual(os.listdir(self.apps), ["Korvanta.app"])

    # --- The cases ---

    def test_the_genuine_update_installs_root_owned(self):
        status, out = self.install()
        self.assertIn("installed", out.splitlines(), out)
        self.assert_genuine_or_refused(status, out)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.bundle, EXECUTABLE)).st_mode) & 0o022, 0)

    def test_fetched_ahead_the_archive_waits_in_the_users_cache_and_the_step_installs_it(self):
        cache = os.path.join(self.home, ".cache", "com.brevmarkapp.korvanta")
        driver = self.start_install(ahead=cache)
        out, _ = driver.communicate(timeout=PATIENCE)
        staged = next((line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("staged ")), None)
        self.assertIsNotNone(staged, out)
        self.assertEqual(os.path.dirname(staged), cache, out)
        self.assertIn("installed", out.splitlines(), out)
        self.assert_genuine_or_refused(driver.returncode, out)
        self.assertEqual(os.listdir(cache), [], "the archive stayed in the cache after the step took it")

    def test_a_cancelled_or_refused_prompt_fails_as_the_move_into_place(self):
        # The text the dialog shows after "更新安装失败："; the kind stays for the code that decides on it.
        for answer, kind in (("cancel", "cancelled"), ("refuse", "permission")):
            with self.subTest(answer):
                status, out = self.install(prompt_answer=answer)
                lines = out.splitlines()
                self.assertIn("error: Failed to move the new app into place", lines, out)
                self.assertIn(f"kind: {kind}", lines, out)
                self.assert_genuine_or_refused(status, out)

    def test_what_the_user_changes_while_the_prompt_is_open_is_never_installed(self):
        tmp = "$TMPDIR"
        attacks = [
            ("every file it downloaded changed in place",
             f'find "{tmp}" -type f -exec sh -c \'printf "evil" | dd of="$0" bs=1 seek=4096 conv=notrunc\' {{}} \\;'),
            ("every file it downloaded replaced by another",
             f'find "{tmp}" -type f -exec sh -c \'rm -f "$0"; printf "evil" > "$0"\' {{}} \\;'),
            ("every file it downloaded replaced by a link to a file of root's",
             f'find "{tmp}" -type f -exec sh -c \'rm -f "$0"; ln -s {self.canary} "$0"\' {{}} \\;'),
            ("every folder it made replaced by a link to root's folders",
             f'for d in "{tmp}"/*/; do d=${{d%/}}; mv "$d" "$d.moved"; ln -s {self.system} "$d"; done'),
        ]
        for what, attack in attacks:
            with self.subTest(what):
                status, out = self.install(attack)
                self.assert_genuine_or_refused(status, out)
                with open(self.canary) as f:
                    self.assertEqual(f.read(), "root's own\n")
                if "installed" in out.splitlines():  # back to 0.2.1 for the next case
                    shutil.rmtree(self.bundle)
                    subprocess.run(["cp", "-a", self.release.bundles["0.2.1"], self.bundle], check=True)
                    subprocess.run(["chown", "-R", "root:root", self.bundle], check=True)

    def test_the_step_started_by_the_user_with_its_own_arguments_and_input_refuses(self):
        with open(self.release.archive, "rb") as f:
            archive = f.read()
        with open(self.release.tampered, "rb") as f:
            tampered = f.read()

        def request(signature, data, size=None):
            return (f"korvanta-install 1\nsignature {signature}\narchive {len(data) if size is None else size}\n"
                    .encode() + data)

        def signed(bundle, version, name):
            """The bundle's archive, signed with the maker's key for `version`: a request for it."""
            packed = os.path.join(self.home, f"{name}.tar.gz")
            subprocess.run(["tar", "-czf", packed, "-C", os.path.dirname(bundle), os.path.basename(bundle)], check=True)
            subprocess.run(["minisign", "-S", "-s", self.release.secret_key, "-m", packed, "-t", f"version:{version}"],
                           check=True, stdout=subprocess.DEVNULL)
            with open(packed, "rb") as f, open(packed + ".minisig", "rb") as g:
                return request(base64.b64encode(g.read()).decode(), f.read())

        def changed_new_bundle(name, change):
            """A copy of the real 0.2.2, changed in one point by `change(bundle)`."""
            bundle = os.path.join(self.home, name, "Korvanta.app")
            shutil.copytree(self.release.bundles["0.2.2"], bundle, symlinks=True)
            change(bundle)
            return bundle

        def set_info(**changes):
            def change(bundle):
                plist = os.path.join(bundle, "Contents", "Info.plist")
                with open(plist, "rb") as f:
                    data = f.read()
                with open(plist, "wb") as f:
                    f.write(plist_with(data, **changes))
            return change

        def mach_o(bundle):
            with open(os.path.join(bundle, EXECUTABLE), "wb") as f:
                f.write(MACH_O_PROGRAM)

        with open(os.path.join(self.release.bundles["0.2.2"], "Contents", "Info.plist"), "rb") as f:
            identifier = plistlib.load(f)["CFBundleIdentifier"]
        not_startable = "The update's executable Contents/MacOS/korvanta is not a program this computer can start: "
        cases = [
            ("arguments of its own", [STEP_ARGUMENT, "--location", self.system], request(self.signature, archive), ""),
            ("a changed archive under the genuine signature", [STEP_ARGUMENT], request(self.signature, tampered), ""),
            # Genuine and signed, not newer than what is installed.
            ("a genuine, signed, older version", [STEP_ARGUMENT], signed(self.release.bundles["0.2.1"], "0.2.1", "older"),
             ""),
            # Genuine and signed as newer, but not that version of this program for this machine: once in place it
            # would start for nobody, and the user's process answers the verdict.
            ("a genuine older version signed as a newer one", [STEP_ARGUMENT],
             signed(self.release.bundles["0.2.1"], "0.2.3", "replayed"),
             "The update's bundle version (CFBundleShortVersionString) is 0.2.1, but the update is version 0.2.3"),
            ("a genuine newer version of another product", [STEP_ARGUMENT],
             signed(changed_new_bundle("other", set_info(CFBundleIdentifier="com.example.other")), "0.2.2", "other"),
             f"The update's bundle identifier (CFBundleIdentifier) is com.example.other, but this program's is "
             f"{identifier}"),
            ("a genuine newer version for macOS", [STEP_ARGUMENT],
             signed(changed_new_bundle("macos", mach_o), "0.2.2", "macos"),
             not_startable + "it is a Mach-O file, a program for macOS"),
            ("an archive shorter than it says", [STEP_ARGUMENT], request(self.signature, archive[:1000], len(archive)),
             ""),
            ("an archive larger than any bundle", [STEP_ARGUMENT], request(self.signature, b"", 1 << 40), ""),
            ("no request at all", [STEP_ARGUMENT], b"install everything\n", ""),
        ]
        for what, arguments, stdin_bytes, why in cases:
            with self.subTest(what):
                status, out = self.run_step_as_user(arguments, stdin_bytes)
                self.assertNotEqual(status, 0, out)
                self.assertIn("refused", out)
                self.assertIn(why, out)
                self.assert_genuine_or_refused(status, out)

    def test_the_step_started_by_the_user_who_then_stops_writing_is_not_waited_for(self):
        """The user's own process starts the step, writes part of its input and then nothing, without ending
        it. The request and each piece of the archive have the stall limit (5 s in this build): the root step
        refuses and ends by itself while the input is still open."""
        with open(self.release.archive, "rb") as f:
            archive = f.read()
        request = f"korvanta-install 1\nsignature {self.signature}\narchive {len(archive)}\n".encode()
        cases = [
            ("half the request", request[:40], "refused other The update request did not arrive in time"),
            ("the request and half the archive", request + archive[:len(archive) // 2],
             "refused other The update archive did not arrive in time"),
        ]
        for what, stdin_bytes, refusal in cases:
            with self.subTest(what):
                step = subprocess.Popen([self.pkexec, os.path.join(self.bundle, EXECUTABLE), STEP_ARGUMENT],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=self.user_env(), cwd=self.home, preexec_fn=as_user(self.uid, self.gid))
                try:
                    step.stdin.write(stdin_bytes)
                    step.stdin.flush()
                    status = step.wait(timeout=PATIENCE)
                finally:
                    step.stdin.close()  # only now: the step must not have needed the end of its input
                    step.wait(timeout=PATIENCE)
                out = step.stdout.read().decode(errors="replace")
                step.stdout.close()
                self.assertIn(refusal, out.splitlines(), out)
                self.assert_genuine_or_refused(status, out)

    def test_the_root_step_killed_at_any_point_leaves_a_complete_bundle(self):
        for point in ["verified", "unpacked", "checked", "durable", "swapped", "finished", "installed"]:
            with self.subTest(point):
                driver = self.start_install(pause_at=point)
                stopped = wait_until(stopped_steps)
                self.assertTrue(stopped, f"the step never reached {point}")
                for pid in stopped:
                    os.kill(pid, signal.SIGKILL)
                out, _ = driver.communicate(timeout=PATIENCE)
                bundle = tree_snapshot(self.bundle)
                self.assertIn(bundle, (self.old_bundle, self.new_bundle), f"{point}: {out}")
                # The next install settles what the killed step left: 0.2.2 installed, or refused by a 0.2.2
                # that already runs; either way nothing is left beside the bundle.
                status, out = self.install()
                self.assertEqual(tree_snapshot(self.bundle), self.new_bundle, out)
                self.assertEqual(os.listdir(self.apps), ["Korvanta.app"], out)
                shutil.rmtree(self.bundle)
                subprocess.run(["cp", "-a", self.release.bundles["0.2.1"], self.bundle], check=True)
                subprocess.run(["chown", "-R", "root:root", self.bundle], check=True)
