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
from linux_launcher import EMULATED, LAUNCHER, QEMU_MEMORY, LinuxLauncherTestCase, plain_user, probe_bytes, read_report
from mounts import mount_tmpfs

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
        # A script is started through the entry's descriptor, which it
        # inherits (as /dev/fd/N/...): that descriptor must carry no lock.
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
    def test_a_full_disk_during_the_first_unpack_publishes_nothing(self):
        self.cache.mkdir()
        mount_tmpfs(self, self.cache, "size=2m,mode=0700")
        app = self.cached_app(extra=[("big.bin", bytes(range(256)) * (16 * 1024))])
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.report.unlink(missing_ok=True)
                result = self.run_app(app)
                lines = result.stderr.decode().splitlines()
                if result.returncode == 0:
                    # The program ran, from a fresh tree.
                    self.assertEqual(lines, [])
                    self.assertRanFresh(self.extract_dir_of(read_report(self.report)))
                else:
                    # One line naming the file in the working folder; the
                    # folder is gone with the run.
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], r"^Error, failed to (write|open|create the directory) '%s/\.work-\d+-"
                                               r"[0-9a-f]{16}/[^']+'( for writing)?: No space left on device\.$"
                                     % re.escape(str(self.cache)))
                    self.assertFalse(self.report.exists())
                self.assertEqual([name for name in self.members() if name.startswith(("app-", ".work-"))], [])


if __name__ == "__main__":
    unittest.main()
