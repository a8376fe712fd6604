"""The reusable cache (a payload with a cache key): where its root is, that a
repeat start unpacks nothing, that concurrent first starts publish one
entry, that damaged entries are repaired and untrusted ones never used, that
old versions and left-over working folders go, and what a full disk does."""

import os
import pathlib
import re
import shutil
import stat
import subprocess
import time
import unittest

import onefile_format
from cache_cases import CACHE_KEY, KEY_A, KEY_B, KEY_C, RepairCases, VersionCases, tree_state
from linux_launcher import EMULATED, LAUNCHER, NO_NEW_PRIVS, PLAIN_USERS, QEMU_MEMORY, QEMU_SET_USER_ID, LinuxLauncherTestCase, plain_user, probe_bytes, read_report
from mounts import mount_quota, mount_tmpfs

SANITIZED = "sanitized" in LAUNCHER.name


class CacheTestCase(LinuxLauncherTestCase):
    SEPARATOR = "/"
    SUFFIX = ""

    def setUp(self):
        super().setUp()
        self.cache = self.scratch / "cache"

    def cached_app(self, key=KEY_A, extra=(), name="app"):
        entries = [("probe", probe_bytes()), *extra]
        region = onefile_format.options_block((CACHE_KEY, key)) + onefile_format.zstd_frame(
            onefile_format.build_entry_stream(entries))
        # Written beside and renamed over: a run of the file it replaces
        # may still be going on.
        path = self.write_packed(region, name=name + ".new", raw=True)
        path.rename(self.scratch / name)
        return self.scratch / name

    def environment(self, **probe):
        env = super().environment(**probe)
        env["ZALTEN_ONEFILE_CACHE_DIR"] = str(self.cache)
        return env

    def entry(self, key=KEY_A, name="app"):
        return self.cache / ("%s-%s" % (name, key.decode()))

    def members(self):
        return sorted(os.listdir(self.cache)) if self.cache.exists() else []

    def run_reported(self, app, env=None, report=None):
        """Runs app, checks that the probe ran, and returns the folder it
        ran from."""
        env = env or self.environment()
        report = report or self.report
        env["ONEFILE_PROBE_REPORT"] = str(report)
        report.unlink(missing_ok=True)
        result = self.run_app(app, env=env)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return self.extract_dir_of(read_report(report))

    def assertRanFresh(self, folder):
        self.assertEqual(folder.parent, self.temp_dir)
        self.assertRegex(folder.name, r"^onefile_\d+_\d+")
        self.assertNoTree()


class Reuse(CacheTestCase):
    def test_the_second_start_unpacks_nothing(self):
        app = self.cached_app(extra=[("lib/data.bin", b"d" * 100000), ("lib/deeper/x.txt", b"x")])
        first = self.run_reported(app)
        self.assertEqual(first, self.entry())
        before = tree_state(first)
        self.assertEqual(sorted(before), [".onefile-manifest", "lib/data.bin", "lib/deeper/x.txt", "probe"])
        time.sleep(0.02)
        self.assertEqual(self.run_reported(app), first)
        self.assertEqual(tree_state(first), before)
        self.assertEqual(stat.S_IMODE(self.cache.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(first.stat().st_mode), 0o700)
        self.assertEqual(self.members(), [".swept", first.name])
        self.assertNoTree()

    def test_what_a_cached_program_sees(self):
        # ZALTEN_ONEFILE_DIRECTORY and {dir} name the entry, at the first
        # start as at the second.
        stream = onefile_format.build_entry_stream([("probe", probe_bytes())])
        region = onefile_format.options_block((CACHE_KEY, KEY_A), (0x0002, b"{dir}/data")) + onefile_format.zstd_frame(
            stream)
        app = self.write_packed(region, raw=True)
        for start in ("first", "second"):
            with self.subTest(start=start):
                self.report.unlink(missing_ok=True)
                result = self.run_app(app, ["own"])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                report = read_report(self.report)
                entry = os.fsencode(self.entry())
                environment = dict(tuple(item.split(b"=", 1)) for item in report["env"])
                self.assertEqual(environment[b"ZALTEN_ONEFILE_DIRECTORY"], entry)
                self.assertEqual(report["arg"], [entry + b"/probe", entry + b"/data", b"own"])
        self.assertNoTree()

    def test_where_the_root_is(self):
        app = self.cached_app()
        home = self.scratch / "home"
        home.mkdir()
        cases = [
            # (variables set, variables removed, root expected)
            ({"XDG_CACHE_HOME": str(self.scratch / "xdg")}, ["ZALTEN_ONEFILE_CACHE_DIR"], self.scratch / "xdg/onefile"),
            ({"HOME": str(home)}, ["ZALTEN_ONEFILE_CACHE_DIR", "XDG_CACHE_HOME"], home / ".cache/onefile"),
            ({"HOME": str(home), "XDG_CACHE_HOME": "relative"}, ["ZALTEN_ONEFILE_CACHE_DIR"], home / ".cache/onefile"),
            ({"ZALTEN_ONEFILE_CACHE_DIR": str(self.scratch / "named/")}, [], self.scratch / "named"),
        ]
        for added, removed, root in cases:
            with self.subTest(root=str(root.relative_to(self.scratch)), added=added):
                env = self.environment()
                for name in removed:
                    env.pop(name, None)
                env.update(added)
                folder = self.run_reported(app, env=env)
                self.assertEqual(folder, root / ("app-" + KEY_A.decode()))
                self.assertEqual(stat.S_IMODE(root.stat().st_mode), 0o700)
                if root.parent.name == ".cache":
                    self.assertEqual(stat.S_IMODE(root.parent.stat().st_mode), 0o700)
                shutil.rmtree(root)

    @unittest.skipIf(EMULATED, QEMU_MEMORY)
    def test_a_repeat_start_allocates_no_decoder(self):
        # The first start's decoder window holds what it decoded (16 MiB);
        # a repeat start never makes one.
        app = self.cached_app(extra=[("big.bin", os.urandom(1 << 20) * 16)])
        # Measured by time(1), whose fork is small: a child forked from
        # this Python process counts the parent's pages it ran with before
        # its exec.
        peaks = []
        for _ in range(2):
            result = subprocess.run(["time", "-f", "%M", str(app)], env=self.environment(), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(result.returncode, 0)
            peaks.append(int(result.stderr.split()[-1]))
        self.assertGreater(peaks[0], 16 * 1024)
        if not SANITIZED:
            self.assertLess(peaks[1], 4 * 1024)


class Concurrency(CacheTestCase):
    def test_twenty_first_starts_at_once_publish_one_entry(self):
        app = self.cached_app(extra=[("data%d.bin" % i, bytes([i]) * (1 << 20)) for i in range(8)])
        reports = [self.scratch / ("report%d.txt" % i) for i in range(20)]
        processes = []
        for report in reports:
            env = self.environment()
            env["ONEFILE_PROBE_REPORT"] = str(report)
            processes.append(subprocess.Popen([str(app)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        for process in processes:
            _, stderr = process.communicate(timeout=120)
            self.assertEqual((process.returncode, stderr), (0, b""))
        for report in reports:
            folder = self.extract_dir_of(read_report(report))
            # Each ran from the entry, or from its own tree when the cache
            # could not be used (it can: so never here).
            self.assertEqual(folder, self.entry())
        self.assertEqual(self.members(), [".swept", self.entry().name])
        self.assertEqual(tree_state(self.entry())["data7.bin"][0], 1 << 20)
        self.assertNoTree()


class Repair(CacheTestCase, RepairCases):
    def test_a_lost_manifest_or_a_file_made_a_link_is_damage_too(self):
        app = self.cached_app(extra=[("one.txt", b"one")])
        cases = [
            ("manifest deleted", lambda entry: (entry / ".onefile-manifest").unlink()),
            ("manifest cut", lambda entry: os.truncate(entry / ".onefile-manifest", 12)),
            ("file made a link", lambda entry: ((entry / "one.txt").unlink(),
                                                (entry / "one.txt").symlink_to(self.scratch / "outside.txt"))),
        ]
        (self.scratch / "outside.txt").write_bytes(b"one")
        for name, damage in cases:
            with self.subTest(case=name):
                entry = self.run_reported(app)
                damage(entry)
                self.assertEqual(self.run_reported(app), entry)
                self.assertEqual(tree_state(entry)["one.txt"][0], 3)
                self.assertFalse((entry / "one.txt").is_symlink())
                self.assertEqual(self.members(), [".swept", entry.name])


class Untrusted(CacheTestCase):
    def test_roots_and_entries_it_cannot_trust_are_never_used(self):
        app = self.cached_app()

        def linked_root():
            real = self.scratch / "real-root"
            real.mkdir(mode=0o700)
            self.cache.symlink_to(real)
            return real

        def open_root():
            self.cache.mkdir()
            self.cache.chmod(0o777)
            return self.cache

        def group_root():
            self.cache.mkdir()
            self.cache.chmod(0o770)
            return self.cache

        def linked_entry():
            self.run_reported(app)
            moved = self.scratch / "moved-entry"
            self.entry().rename(moved)
            self.entry().symlink_to(moved)
            return moved

        def open_entry():
            self.run_reported(app)
            self.entry().chmod(0o777)
            return self.entry()

        def foreign_entry():
            ids = plain_user("onefile-test-a") if os.geteuid() == 0 else None
            if ids is None:
                self.skipTest("needs root, to give the entry to another user")
            self.run_reported(app)
            for path in [self.entry(), *self.entry().rglob("*")]:
                os.lchown(path, *ids)
            return self.entry()

        cases = [("root a link", linked_root), ("root writable by others", open_root),
                 ("root writable by the group", group_root), ("entry a link", linked_entry),
                 ("entry writable by others", open_entry), ("entry of another user", foreign_entry)]
        for name, plant in cases:
            with self.subTest(case=name):
                planted = plant()
                before = tree_state(planted), sorted(os.listdir(planted))
                self.assertRanFresh(self.run_reported(app))
                self.assertEqual((tree_state(planted), sorted(os.listdir(planted))), before)
                if self.cache.is_symlink():
                    self.cache.unlink()
                shutil.rmtree(self.cache, ignore_errors=True)
                shutil.rmtree(planted, ignore_errors=True)


class Versions(CacheTestCase, VersionCases):
    def test_a_held_old_version_goes_at_a_later_start_of_the_new_one(self):
        old = self.start_app(self.cached_app(KEY_A))
        self.assertEqual(self.extract_dir_of(self.wait_ready(old)), self.entry(KEY_A))
        self.run_reported(self.cached_app(KEY_B), report=self.scratch / "report-b.txt")
        # Still held: it stays, also at a start of the new one meanwhile.
        self.run_reported(self.cached_app(KEY_B), report=self.scratch / "report-b.txt")
        self.assertEqual(self.members(), [".swept", self.entry(KEY_A).name, self.entry(KEY_B).name])
        old.terminate()
        old.communicate(timeout=30)
        self.run_reported(self.cached_app(KEY_B), report=self.scratch / "report-b.txt")
        self.assertEqual(self.members(), [".swept", self.entry(KEY_B).name])

    def test_except_while_a_run_of_the_old_one_holds_it(self):
        old = self.start_app(self.cached_app(KEY_A))
        self.assertEqual(self.extract_dir_of(self.wait_ready(old)), self.entry(KEY_A))
        self.run_reported(self.cached_app(KEY_B), report=self.scratch / "report-b.txt")
        self.assertEqual(self.members(), [".swept", self.entry(KEY_A).name, self.entry(KEY_B).name])
        self.assertEqual(tree_state(self.entry(KEY_A))["probe"][0], len(probe_bytes()))
        old.terminate()
        old.communicate(timeout=30)
        # Once nothing holds it, the next version's start removes it.
        self.run_reported(self.cached_app(KEY_C), report=self.scratch / "report-c.txt")
        self.assertEqual(self.members(), [".swept", self.entry(KEY_C).name])

    def test_the_run_holds_its_entry_and_its_program_inherits_no_lock(self):
        # Neither a program nor a script (started by its path) may inherit
        # a descriptor that carries the entry's lock.
        script = b'#!/bin/sh\nexec "$(dirname "$0")/probe"\n'

        def locks(pid):
            """The lock lines of every descriptor of pid (fdinfo shows the
            locks of the open file behind each)."""
            found = []
            for info in pathlib.Path("/proc/%s/fdinfo" % pid).iterdir():
                try:
                    found += [line for line in info.read_text().splitlines() if line.startswith("lock:")]
                except FileNotFoundError:
                    pass
            return found

        for name, first in (("program", ("probe", probe_bytes())), ("script", ("run.sh", script))):
            with self.subTest(first=name):
                shutil.rmtree(self.cache, ignore_errors=True)
                self.report.unlink(missing_ok=True)
                pathlib.Path(str(self.report) + ".ready").unlink(missing_ok=True)
                region = onefile_format.options_block((CACHE_KEY, KEY_A)) + onefile_format.zstd_frame(
                    onefile_format.build_entry_stream([first, ("probe", probe_bytes())]))
                app = self.write_packed(region, name="app-" + name, raw=True)
                process = self.start_app(app)
                self.wait_ready(process)
                entry = self.entry(KEY_A, "app-" + name)
                children = pathlib.Path("/proc/%d/task/%d/children" % (process.pid, process.pid)).read_text().split()
                self.assertEqual(len(children), 1)
                held = locks(process.pid)
                self.assertEqual(len(held), 1, held)
                self.assertRegex(held[0], r"FLOCK\s+ADVISORY\s+READ")
                self.assertIn(":%d " % entry.stat().st_ino, held[0])
                self.assertEqual(locks(children[0]), [])
                process.terminate()
                process.communicate(timeout=30)

class Interrupted(CacheTestCase):
    def test_a_kill_during_the_first_unpack_leaves_a_folder_the_next_start_removes(self):
        app = self.cached_app(extra=[("big%d" % i, bytes(range(256)) * (128 * 1024)) for i in range(8)])
        process = subprocess.Popen([str(app)], env=self.environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not any(name.startswith(".work-") for name in self.members()) and time.monotonic() < deadline:
            time.sleep(0.001)
        process.kill()
        process.communicate(timeout=30)
        left = [name for name in self.members() if name.startswith(".work-")]
        self.assertEqual(len(left), 1)
        self.assertFalse(self.report.exists(), "the program started")
        self.assertEqual(self.run_reported(app), self.entry())
        self.assertEqual(self.members(), [".swept", self.entry().name])


class FullDisk(CacheTestCase):
    # The one line of a full disk or quota, naming the file in the working
    # folder (musl's and glibc's words for EDQUOT differ).
    FULL_LINE = (r"^Error, failed to (write|open|create the directory) '%s/\.work-\d+-[0-9a-f]{16}/%s'( for writing)?: "
                 r"%s\.$")

    def assertEndedFull(self, result, file_name=r"[^']+", reason="No space left on device"):
        lines = result.stderr.decode().splitlines()
        self.assertEqual((result.returncode, len(lines)), (2, 1), lines)
        self.assertRegex(lines[0], self.FULL_LINE % (re.escape(str(self.cache)), file_name, reason))
        self.assertFalse(self.report.exists(), "the program started")
        self.assertEqual([name for name in self.members() if name.startswith(("app-", ".work-"))], [])

    def test_a_full_disk_during_the_first_unpack_publishes_nothing(self):
        self.cache.mkdir()
        mount_tmpfs(self, self.cache, "size=2m,mode=0700")
        app = self.cached_app(extra=[("big.bin", bytes(range(256)) * (16 * 1024))])
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.report.unlink(missing_ok=True)
                self.assertEndedFull(self.run_app(app))

    def test_a_disk_that_fills_with_the_manifest_publishes_nothing(self):
        # The files take every page of the file system; the manifest,
        # written last, finds none.
        self.cache.mkdir()
        mount_tmpfs(self, self.cache, "size=1m,mode=0700")
        pages = -(-len(probe_bytes()) // 4096)
        app = self.cached_app(extra=[("fill.bin", b"f" * ((256 - pages) * 4096))])
        self.assertEndedFull(self.run_app(app), r"\.onefile-manifest\.part")

    def test_a_full_quota_gives_its_line(self):
        self.cache.mkdir()
        mount_quota(self, self.cache, "1M")
        os.chmod(self.cache, 0o700)
        app = self.cached_app(extra=[("big.bin", bytes(range(256)) * (8 * 1024))])
        self.assertEndedFull(self.run_app(app), reason="(Disk q|Q)uota exceeded")


class UnusableRoot(CacheTestCase):
    def test_a_root_on_a_noexec_mount_runs_fresh_and_silently(self):
        mounted = self.scratch / "noexec"
        mounted.mkdir()
        mount_tmpfs(self, mounted, "size=4m,mode=0700,noexec")
        app = self.cached_app()
        for variable in ("ZALTEN_ONEFILE_CACHE_DIR", "XDG_CACHE_HOME"):
            with self.subTest(variable=variable):
                env = self.environment()
                env.pop("ZALTEN_ONEFILE_CACHE_DIR")
                env[variable] = str(mounted / "onefile") if variable == "ZALTEN_ONEFILE_CACHE_DIR" else str(mounted)
                for _ in range(2):
                    self.assertRanFresh(self.run_reported(app, env=env))
                self.assertEqual(os.listdir(mounted / "onefile"), [])
                shutil.rmtree(mounted / "onefile")


class UnusableEntry(CacheTestCase):
    def test_an_entry_whose_files_cannot_be_run_or_read_is_unpacked_again(self):
        app = self.cached_app(extra=[("lib/data.txt", b"data")])
        cases = [("program not executable", "probe", 0o644), ("program unreadable", "probe", 0o100),
                 ("a file unreadable", "lib/data.txt", 0o000)]
        for name, path, mode in cases:
            with self.subTest(case=name):
                entry = self.run_reported(app)
                (entry / path).chmod(mode)
                self.assertEqual(self.run_reported(app), entry)
                self.assertEqual(stat.S_IMODE((entry / path).stat().st_mode), 0o700)
                self.assertEqual(self.members(), [".swept", entry.name])


class ClosedFolders(CacheTestCase):
    """Old entries whose folders their owner closed: a plain user's, since
    root passes through any mode."""

    def setUp(self):
        super().setUp()
        self.ids = plain_user(PLAIN_USERS[0]) if os.geteuid() == 0 else None
        if self.ids is None:
            self.skipTest("needs root, to make and become the test user %s" % PLAIN_USERS[0])
        self.scratch.chmod(0o755)
        for folder in (self.cache, self.temp_dir):
            folder.mkdir(mode=0o700, exist_ok=True)
            os.chown(folder, *self.ids)
        reports = self.scratch / "reports"
        reports.mkdir(mode=0o700)
        os.chown(reports, *self.ids)
        self.report = reports / "report.txt"
        self.addCleanup(self.open_up)

    def open_up(self):
        for path in [self.cache, *self.cache.rglob("*")]:
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o700)

    def run_as_user(self, app):
        self.report.unlink(missing_ok=True)
        env = self.environment()
        result = subprocess.run([str(app)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                                user=self.ids[0], group=self.ids[1], extra_groups=[])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return self.extract_dir_of(read_report(self.report))

    def test_an_entry_replaced_goes_whatever_its_folders_modes(self):
        app = self.cached_app(extra=[("one.txt", b"one"), ("lib/data.txt", b"data"), ("lib/sub/x.txt", b"x")])
        cases = [
            # (name, damage): each makes the entry one to replace
            ("a folder of mode 000", lambda entry: (entry / "lib").chmod(0o000)),
            ("a folder of mode 0500, a file cut", lambda entry: (os.truncate(entry / "one.txt", 1),
                                                                  (entry / "lib").chmod(0o500))),
            ("the entry of mode 0500, a file cut", lambda entry: (os.truncate(entry / "one.txt", 1),
                                                                   (entry / "lib/sub").chmod(0o000),
                                                                   entry.chmod(0o500))),
        ]
        for name, damage in cases:
            with self.subTest(case=name):
                entry = self.run_as_user(app)
                damage(entry)
                self.assertEqual(self.run_as_user(app), entry)
                self.assertEqual(self.members(), [".swept", entry.name])
                self.assertEqual((entry / "lib/data.txt").read_bytes(), b"data")

    def test_a_closed_entry_put_aside_goes_at_a_later_first_start(self):
        app = self.cached_app()
        for i in range(3):
            entry = self.run_as_user(app)
            (entry / "sub").mkdir()
            (entry / "sub/file").write_bytes(b"x")
            for path in (entry / "sub", entry / "sub/file"):
                os.chown(path, *self.ids)
            (entry / "sub").chmod(0o000)
            entry.rename(self.cache / (".old-%016x" % i))
        self.assertEqual(self.run_as_user(app), self.entry())
        self.assertEqual(self.members(), [".swept", self.entry().name])


class SetUserId(CacheTestCase):
    def test_a_set_user_id_launcher_never_uses_the_cache(self):
        if EMULATED:
            self.skipTest(QEMU_SET_USER_ID)
        if NO_NEW_PRIVS:
            self.skipTest("no_new_privs (the seccomp filter of onefile-no-execveat) makes set-user-ID bits void")
        # Its caller's variables and home are not the launcher's user's to
        # trust: the run unpacks afresh into /tmp, as without a cache key.
        ids = [plain_user(name) if os.geteuid() == 0 else None for name in PLAIN_USERS]
        if None in ids:
            self.skipTest("needs root, to make and become the test users")
        if SANITIZED:
            self.skipTest("the sanitizer build cannot run set-user-ID")
        if os.statvfs(self.scratch).f_flag & os.ST_NOSUID:
            self.skipTest("the scratch folder's file system is mounted nosuid")
        owner, caller = ids
        self.scratch.chmod(0o755)
        app = self.cached_app()
        os.chown(app, *owner)
        app.chmod(0o4755)
        home = self.scratch / "home"
        for folder in (self.cache, home):
            folder.mkdir(mode=0o700)
            os.chown(folder, *caller)
        # Open to all, so that the program, the launcher's user's, can write
        # its report.
        reports = self.scratch / "reports"
        reports.mkdir()
        reports.chmod(0o1777)
        self.report = reports / "report.txt"
        env = self.environment(wait=1)
        env.update(HOME=str(home), XDG_CACHE_HOME=str(home))
        process = subprocess.Popen([str(app)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   user=caller[0], group=caller[1], extra_groups=[])
        self.addCleanup(self.reap, process)
        folder = self.extract_dir_of(self.wait_ready(process))
        self.assertEqual(folder.parent, pathlib.Path("/tmp"))
        self.assertRegex(folder.name, r"^onefile_\d+_\d+")
        self.assertEqual((os.listdir(self.cache), os.listdir(home)), ([], []))
        process.terminate()
        _, stderr = process.communicate(timeout=30)
        self.assertEqual((process.returncode, stderr), (0, b""))
        self.assertFalse(folder.exists())


if __name__ == "__main__":
    unittest.main()
