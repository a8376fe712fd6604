"""The reusable cache of the Windows launcher (a payload with a cache key),
under Wine: where its root is, that a repeat start unpacks nothing, that
concurrent first starts publish one entry, that damaged entries are repaired
and untrusted ones never used, that old versions and left-over working
folders go, what a full disk does, and that a payload without the key never
touches the cache.

What is planted here is planted from the Linux side, as another user or a
cleaner would: a Unix symlink shows to Wine as a reparse point (attributes
0x410), a folder of mode 0777 as one that Everyone may write, a folder of
another uid as one with another owner."""

import collections
import concurrent.futures
import os
import pathlib
import re
import shutil
import signal
import stat
import struct
import threading
import time
import unittest

import onefile_format as fmt
from cache_cases import CACHE_KEY, KEY_A, KEY_B, KEY_C, RepairCases, VersionCases, tree_state
import wine
from console_events import image_processes
from launcher_outcomes import PROBE_EXIT
from mounts import mount_tmpfs

MANIFEST = ".onefile-manifest"
ERROR_DISK_FULL = 112
# A process id no Wine process has now: Wine counts them up in 4s.
DEAD_PID = 0x7FFFFFF0


def setUpModule():
    global LAUNCHER, PROBE
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    PROBE = wine.read_file(wine.PROBE)


def planted_state(path):
    """What a planted folder holds, down to each file's time and inode."""
    return tree_state(path), sorted(os.listdir(path))


def read_manifest(path):
    """[(relative name with backslashes, size)] of a manifest file."""
    data = wine.read_file(path)
    if data[:4] != b"ZMAN":
        raise AssertionError("the manifest starts with %r" % data[:4])
    (count,), position, records = struct.unpack_from("<I", data, 4), 8, []
    for _ in range(count):
        size, length = struct.unpack_from("<QH", data, position)
        position += 10
        records.append((data[position:position + length].decode("utf-16-le"), size))
        position += length
    if position != len(data):
        raise AssertionError("%d bytes after the manifest's last record" % (len(data) - position))
    return records


# The rights of an ACE that let its trustee change a folder's members or
# its security: write and append data, delete a child, delete, write the
# DACL, take ownership.
WRITE_RIGHTS = 0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000


def others_may_write(sddl):
    """Whether a folder's owner and DACL in SDDL (as the probe reports
    them) let anyone but the owner and SYSTEM (SY) write."""
    owner = re.match(r"O:([^:]+?)D:", sddl).group(1)
    for kind, _, rights, _, _, trustee in re.findall(r"\(([^;]*);([^;]*);([^;]*);([^;]*);([^;]*);([^)]*)\)", sddl):
        mask = 0x1F01FF if rights == "FA" else int(rights, 16)
        if kind == "A" and mask & WRITE_RIGHTS and trustee not in (owner, "SY"):
            return True
    return False


class CacheTestCase(unittest.TestCase):
    SEPARATOR = "\\"
    SUFFIX = ".exe"

    def setUp(self):
        self.scratch = wine.scratch_for(self)
        self.temp = pathlib.Path(self.scratch.temp)
        self.cache = pathlib.Path(self.scratch.file("cache"))
        self.report = pathlib.Path(self.scratch.file("report.txt"))

    def cached_app(self, key=KEY_A, extra=(), name="app.exe", options=()):
        stream = fmt.build_entry_stream([("probe.exe", PROBE), *extra])
        region = fmt.options_block((CACHE_KEY, key), *options) + wine.zstd_frame(stream)
        # Written beside and renamed over: a run of the file it replaces
        # may still be going on.
        path = self.scratch.file(name + ".new")
        wine.write_file(path, fmt.write_payload(LAUNCHER, region, raw=True), executable=True)
        os.replace(path, self.scratch.file(name))
        return self.scratch.file(name)

    def windows_env(self):
        return {"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(self.cache)}

    def entry(self, key=KEY_A, name="app.exe"):
        return self.cache / ("%s-%s" % (name, key.decode()))

    def members(self, root=None):
        root = root or self.cache
        return sorted(os.listdir(root)) if root.exists() else []

    def start(self, app, report=None, actions="", windows_env=None, **options):
        """Runs app with the probe reporting to report; returns the run."""
        report = report or self.report
        report.unlink(missing_ok=True)
        probe = "out=%s exe env=ZALTEN_ONEFILE_DIRECTORY %s exit=0x%08X" % (wine.wine_path(report), actions,
                                                                             PROBE_EXIT)
        return wine.run(app, temp_dir=self.scratch.temp, env={"ONEFILE_PROBE": probe},
                        windows_env=self.windows_env() if windows_env is None else windows_env, **options)

    def start_waiting(self, app, report, go):
        """Starts app in a thread, its probe waiting until the file go
        exists; returns once the probe waits, with an object whose join()
        gives the run's (exit code, standard error)."""
        done = {}
        thread = threading.Thread(target=lambda: done.update(
            run=self.start(app, report, actions="wait=%s" % wine.wine_path(go))))
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(lambda: open(go, "w").close())
        deadline = time.monotonic() + 60
        while "waiting" not in wine.probe_report(str(report)):
            self.assertTrue(thread.is_alive() and time.monotonic() < deadline, "the run did not start its program")
            time.sleep(0.01)

        class Running:
            @staticmethod
            def join():
                thread.join()
                return done["run"].exit_code, done["run"].stderr

        return Running

    def ran_from(self, report):
        return pathlib.Path(wine.linux_path(wine.probe_report(str(report))["exe"])).parent

    def run_reported(self, app, report=None, **options):
        """Runs app, checks that the probe ran and that the run left
        nothing in %TEMP%, and returns the folder the probe ran from (which
        ZALTEN_ONEFILE_DIRECTORY names)."""
        report = report or self.report
        run = self.start(app, report, **options)
        self.assertEqual((run.exit_code, run.stderr), (PROBE_EXIT, b""))
        seen = wine.probe_report(str(report))
        folder = self.ran_from(report)
        self.assertEqual(wine.units_from_hex(seen["env:ZALTEN_ONEFILE_DIRECTORY"]), wine.wine_path(folder))
        # A cached run drops its (empty) extraction directory as a fresh
        # run removes its tree.
        self.assertEqual(os.listdir(self.temp), [])
        return folder

    def clear(self):
        """Removes what an earlier case left: the root (a link to a
        folder of the scratch dir at most) and all runs' trees."""
        if self.cache.is_symlink():
            self.cache.unlink()
        shutil.rmtree(self.cache, ignore_errors=True)
        for name in ("real-root", "moved-entry"):
            shutil.rmtree(self.scratch.file(name), ignore_errors=True)
        shutil.rmtree(self.temp)
        self.temp.mkdir()

    def assertRanFresh(self, folder):
        self.assertEqual(folder.parent, self.temp)
        self.assertRegex(folder.name, r"^onefile_\d+_\d+$")

    def assertPrivate(self, folder):
        # Wine keeps of the owner-only DACL what Unix mode bits express:
        # nothing for others (measured: 0770, SYSTEM standing in the group).
        self.assertEqual(stat.S_IMODE(folder.stat().st_mode) & 0o007, 0, folder)


class Reuse(CacheTestCase):
    def test_the_second_start_unpacks_nothing(self):
        data = os.urandom(100000)
        app = self.cached_app(extra=[("lib\\data.bin", data), ("lib\\deeper\\x.txt", b"x")])
        first = self.run_reported(app)
        self.assertEqual(first, self.entry())
        before = tree_state(first)
        self.assertEqual(sorted(before), [MANIFEST, "lib/data.bin", "lib/deeper/x.txt", "probe.exe"])
        self.assertEqual((first / "lib/data.bin").read_bytes(), data)
        self.assertEqual(read_manifest(first / MANIFEST),
                         [("probe.exe", len(PROBE)), ("lib\\data.bin", len(data)), ("lib\\deeper\\x.txt", 1)])
        time.sleep(0.02)
        self.assertEqual(self.run_reported(app), first)
        self.assertEqual(tree_state(first), before)
        self.assertPrivate(self.cache)
        self.assertPrivate(first)
        self.assertEqual(self.members(), [".swept", first.name])

    def test_what_a_cached_program_sees(self):
        # {dir} and ZALTEN_ONEFILE_DIRECTORY name the entry, the current
        # directory and the exit code are those of a fresh run, at the
        # first start as at the second.
        app = self.cached_app(options=[(fmt.OPTION_ARGUMENT, b"{dir}\\data")])
        work = self.scratch.file("work dir")
        os.mkdir(work)
        for start in ("first", "second"):
            with self.subTest(start=start):
                run = self.start(app, actions="argv cwd", cwd=work,
                                 command_line=wine.command_line(wine.wine_path(app), "own", "two words"))
                self.assertEqual((run.exit_code, run.stderr), (PROBE_EXIT, b""))
                seen = wine.probe_report(str(self.report))
                entry = wine.wine_path(self.entry())
                self.assertEqual(wine.units_from_hex(seen["env:ZALTEN_ONEFILE_DIRECTORY"]), entry)
                arguments = [wine.units_from_hex(seen["argv%d" % i]) for i in range(int(seen["argc"]))]
                self.assertEqual(arguments[1:], [entry + "\\data", "own", "two words"])
                self.assertEqual(wine.linux_path(seen["cwd"]), work)

    def test_where_the_root_is(self):
        app = self.cached_app()
        local = pathlib.Path(self.scratch.file("local"))
        local.mkdir()
        named = pathlib.Path(self.scratch.file("named"))
        cases = [
            # (the variables, the root expected, or None: a fresh run)
            ({"LOCALAPPDATA": wine.wine_path(local)}, local / "onefile"),
            ({"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(named), "LOCALAPPDATA": wine.wine_path(local)}, named),
            ({"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(named) + "\\"}, named),
            ({"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(self.scratch.file("missing", "root"))}, None),
            ({"LOCALAPPDATA": wine.wine_path(self.scratch.file("no local"))}, None),
        ]
        for variables, root in cases:
            with self.subTest(variables=variables):
                folder = self.run_reported(app, windows_env=variables)
                if root is None:
                    self.assertRanFresh(folder)
                    self.assertEqual(sorted(os.listdir(self.scratch.path)),
                                     ["app.exe", "local", "report.txt", "temp"])
                    continue
                self.assertEqual(folder, root / ("app.exe-" + KEY_A.decode()))
                self.assertPrivate(root)
                shutil.rmtree(root)


class Concurrency(CacheTestCase):
    def test_twenty_first_starts_at_once_publish_one_entry(self):
        app = self.cached_app(extra=[("data%d.bin" % i, bytes([i]) * (1 << 20)) for i in range(8)])
        reports = [pathlib.Path(self.scratch.file("report%d.txt" % i)) for i in range(20)]
        with concurrent.futures.ThreadPoolExecutor(len(reports)) as pool:
            runs = list(pool.map(lambda report: self.start(app, report, timeout=120), reports))
        self.assertEqual([(run.exit_code, run.stderr) for run in runs], [(PROBE_EXIT, b"")] * len(runs))
        # Each ran from the entry, never from a tree of its own: the cache
        # can be used, so every start uses it.
        folders = [self.ran_from(report) for report in reports]
        ran_from = collections.Counter("the entry" if folder == self.entry() else
                                       "a fresh tree" if folder.parent == self.temp else str(folder)
                                       for folder in folders)
        self.assertEqual(ran_from, {"the entry": len(reports)})
        self.assertEqual(self.members(), [".swept", self.entry().name])
        self.assertEqual(tree_state(self.entry())["data7.bin"][0], 1 << 20)
        self.assertEqual(os.listdir(self.temp), [])

    def test_a_start_while_the_first_one_runs_uses_its_entry(self):
        # The first start published the entry and its program still runs;
        # another start of the same payload runs from that entry too, as it
        # does beside a run that found the entry made.
        app = self.cached_app()
        for number, first in enumerate(("the run that published it", "a run that reused it")):
            with self.subTest(first=first):
                self.clear()
                if first == "a run that reused it":
                    self.run_reported(app)
                first_report = pathlib.Path(self.scratch.file("report-first-%d.txt" % number))
                go = self.scratch.file("go-%d" % number)
                running = self.start_waiting(app, first_report, go)
                try:
                    self.assertEqual(self.ran_from(first_report), self.entry())
                    self.assertEqual(self.run_reported(app), self.entry())
                finally:
                    open(go, "w").close()
                    running.join()


class Repair(CacheTestCase, RepairCases):
    def test_a_lost_manifest_or_a_folder_made_a_link_is_damage_too(self):
        # A folder: a Unix symlink to a file shows to Wine as a plain file
        # (only GetFinalPathNameByHandleW tells), to a folder as a reparse
        # point, which the check sees, as it would see one on Windows.
        app = self.cached_app(extra=[("sub\\one.txt", b"one")])
        outside = pathlib.Path(self.scratch.file("outside"))
        wine.write_file(str(outside / "one.txt"), b"one")

        def linked(entry):
            shutil.rmtree(entry / "sub")
            (entry / "sub").symlink_to(outside)

        cases = [
            # (name, damage, what stays of the damaged entry)
            ("manifest deleted", lambda entry: (entry / MANIFEST).unlink(), []),
            ("manifest cut", lambda entry: os.truncate(entry / MANIFEST, 12), []),
            # Put aside, it keeps the link: every delete of a Unix symlink
            # through Wine acts on its target, which is not empty.
            ("folder made a link", linked, ["sub"]),
        ]
        for name, damage, stays in cases:
            with self.subTest(case=name):
                self.clear()
                entry = self.run_reported(app)
                damage(entry)
                self.assertEqual(self.run_reported(app), entry)
                self.assertEqual(tree_state(entry)["sub/one.txt"][0], 3)
                self.assertFalse((entry / "sub").is_symlink())
                aside = [name for name in self.members() if name.startswith(".old-")]
                self.assertEqual([os.listdir(self.cache / name) for name in aside], [stays] if stays else [])
                self.assertEqual(sorted(set(self.members()) - set(aside)), [".swept", entry.name])
                self.assertEqual(planted_state(outside)[1], ["one.txt"])


    def test_what_wine_cannot_remove_stays_in_the_entry_put_aside(self):
        # Through the Windows API under Wine, a FIFO made on the Unix side
        # is listed (attributes 0x20) but every call by its name fails with
        # ERROR_INVALID_PARAMETER, and every delete or rename of a link to a
        # folder acts on the folder it points to. Both stay in the entry
        # put aside, all else of it goes, and later first starts, which try
        # it again among the leftovers, leave them and what the link points
        # to as they are.
        app = self.cached_app(extra=[("one.txt", b"one"), ("sub\\two.txt", b"two")])
        outside = pathlib.Path(self.scratch.file("outside"))
        wine.write_file(str(outside / "kept.txt"), b"kept")
        before = planted_state(outside)
        entry = self.run_reported(app)
        os.mkfifo(entry / "pipe")
        (entry / "link").symlink_to(outside)
        (entry / "one.txt").unlink()
        self.assertEqual(self.run_reported(app), entry)
        self.assertEqual(sorted(os.listdir(entry)), [MANIFEST, "one.txt", "probe.exe", "sub"])
        for start in range(3):
            aside = [name for name in self.members() if name.startswith(".old-")]
            self.assertEqual(len(aside), 1, self.members())
            self.assertEqual(sorted(os.listdir(self.cache / aside[0])), ["link", "pipe"])
            self.assertEqual(planted_state(outside), before)
            other = self.cached_app(KEY_C, name="other%d.exe" % start)
            self.run_reported(other, pathlib.Path(self.scratch.file("other%d.txt" % start)))


class Untrusted(CacheTestCase):
    def test_roots_and_entries_it_cannot_trust_are_never_used(self):
        app = self.cached_app()

        def linked_root():
            real = pathlib.Path(self.scratch.file("real-root"))
            real.mkdir(mode=0o700)
            self.cache.symlink_to(real)
            return real

        def open_root():
            self.cache.mkdir()
            self.cache.chmod(0o777)
            return self.cache

        def linked_entry():
            self.run_reported(app)
            moved = pathlib.Path(self.scratch.file("moved-entry"))
            self.entry().rename(moved)
            self.entry().symlink_to(moved)
            return moved

        def open_entry():
            self.run_reported(app)
            self.entry().chmod(0o777)
            return self.entry()

        def foreign_entry():
            if os.geteuid() != 0:
                self.skipTest("needs root, to give the entry to another user")
            from linux_launcher import PLAIN_USERS, plain_user
            ids = plain_user(PLAIN_USERS[0])
            self.run_reported(app)
            for path in [self.entry(), *self.entry().rglob("*")]:
                os.lchown(path, *ids)
            return self.entry()

        cases = [("root a link", linked_root), ("root writable by others", open_root),
                 ("entry a link", linked_entry), ("entry writable by others", open_entry),
                 ("entry of another user", foreign_entry)]
        for name, plant in cases:
            with self.subTest(case=name):
                self.clear()
                planted = plant()
                before = planted_state(planted)
                self.assertRanFresh(self.run_reported(app))
                self.assertEqual(planted_state(planted), before)


    def test_a_root_is_trusted_as_far_as_its_dacl_shows_nobody_else_writing(self):
        # Wine makes a folder's DACL from its Unix mode: the owner's bits for
        # the user and SYSTEM, the other bits for Everyone (WD), the group's
        # bits in no ACE. A root that the group may write reads as the user's
        # own, the same DACL as 0700's, and the launcher, which sees what the
        # system shows of the folder and no more, trusts it as it does 0700.
        app = self.cached_app()
        seen = {}
        for mode, trusted in ((0o700, True), (0o770, True), (0o775, True), (0o777, False)):
            with self.subTest(mode=oct(mode)):
                self.clear()
                self.assertEqual(self.run_reported(app), self.entry())
                self.cache.chmod(mode)
                folder = self.run_reported(app, actions="security=%s" % wine.wine_path(self.cache))
                security = seen[mode] = wine.probe_report(str(self.report))["security"]
                self.assertEqual(others_may_write(security), not trusted, security)
                self.assertEqual(folder == self.entry(), trusted, folder)
                if not trusted:
                    self.assertRanFresh(folder)
        self.assertEqual(seen[0o770], seen[0o700])


class Versions(CacheTestCase, VersionCases):
    def publish_beside_a_held_one(self):
        """A run of version A that waits for the file go, and a start of
        version B published meanwhile: returns the waiting run, go and B's
        report."""
        old_report = pathlib.Path(self.scratch.file("report-a.txt"))
        go = self.scratch.file("go")
        old = self.start_waiting(self.cached_app(KEY_A), old_report, go)
        self.assertEqual(self.ran_from(old_report), self.entry(KEY_A))
        new_report = pathlib.Path(self.scratch.file("report-b.txt"))
        self.assertEqual(self.run_reported(self.cached_app(KEY_B), new_report), self.entry(KEY_B))
        return old, go, new_report

    def test_a_held_old_version_goes_at_a_later_start_of_the_new_one(self):
        old, go, new_report = self.publish_beside_a_held_one()
        # Still held: it stays, also at a start of the new one meanwhile.
        self.assertEqual(self.run_reported(self.cached_app(KEY_B), new_report), self.entry(KEY_B))
        self.assertEqual(self.members(), [".swept", self.entry(KEY_A).name, self.entry(KEY_B).name])
        open(go, "w").close()
        self.assertEqual(old.join(), (PROBE_EXIT, b""))
        self.assertEqual(self.run_reported(self.cached_app(KEY_B), new_report), self.entry(KEY_B))
        self.assertEqual(self.members(), [".swept", self.entry(KEY_B).name])

    def test_except_while_a_run_of_the_old_one_holds_it(self):
        old, go, _ = self.publish_beside_a_held_one()
        self.assertEqual(self.members(), [".swept", self.entry(KEY_A).name, self.entry(KEY_B).name])
        self.assertEqual(tree_state(self.entry(KEY_A))["probe.exe"][0], len(PROBE))
        open(go, "w").close()
        self.assertEqual(old.join(), (PROBE_EXIT, b""))
        # Once nothing holds it, the next version's start removes it.
        self.run_reported(self.cached_app(KEY_C), pathlib.Path(self.scratch.file("report-c.txt")))
        self.assertEqual(self.members(), [".swept", self.entry(KEY_C).name])


class Interrupted(CacheTestCase):
    def test_a_working_folder_whose_maker_is_gone_is_removed(self):
        # Many files in a few folders: Wine creates each one slowly enough
        # that the unpack is caught under way.
        big = [("d%d\\f%03d.bin" % (i % 4, i), bytes([i % 256]) * (256 * 1024)) for i in range(400)]

        def killed():
            app = self.cached_app(extra=big)
            done = {}
            thread = threading.Thread(target=lambda: done.update(run=self.start(app)))
            thread.start()
            deadline = time.monotonic() + 60
            while not any(name.startswith(".work-") for name in self.members()):
                self.assertTrue(thread.is_alive() and time.monotonic() < deadline, "no working folder appeared")
                time.sleep(0.001)
            for pid in image_processes(app):
                os.kill(pid, signal.SIGKILL)
            thread.join()
            self.assertNotIn("exe", wine.probe_report(str(self.report)), "the program started")
            return app

        def planted():
            name = ".work-%d-0123456789abcdef" % DEAD_PID
            wine.write_file(str(self.cache / name / "d0" / "f000.bin"), b"partly")
            self.cache.chmod(0o700)
            return self.cached_app()

        for label, leave in (("kill -9 of the Wine process", killed), ("planted", planted)):
            with self.subTest(label):
                self.clear()
                app = leave()
                left = [name for name in self.members() if name.startswith(".work-")]
                self.assertEqual(len(left), 1, self.members())
                self.assertEqual(self.run_reported(app), self.entry())
                self.assertEqual(self.members(), [".swept", self.entry().name])


class FullDisk(CacheTestCase):
    def full_disk(self):
        """A root in a tmpfs of 2 MiB that a small entry of its own uses
        (which shows that the root is used at all); the regular expression
        of the one line of a full disk for a file of the working folder."""
        # The root is a folder in the tmpfs, not its mount point: Wine shows
        # a mount point as a reparse point (attributes 0x410, as Windows
        # does a mounted volume's folder), which is never a root.
        disk = pathlib.Path(self.scratch.file("disk"))
        disk.mkdir()
        mount_tmpfs(self, disk, "size=2m,mode=0700")
        self.cache = disk / "cache"
        tiny = self.cached_app(KEY_C, name="tiny.exe")
        self.assertEqual(self.run_reported(tiny), self.entry(KEY_C, "tiny.exe"))
        reason = wine.system_error_text(ERROR_DISK_FULL).rstrip(b"\r\n .") + b"."
        return lambda file_name: re.compile(
            rb"\AError, failed to (write|open) '" + re.escape(wine.wine_path(self.cache).encode()) +
            rb"\\\.work-\d+-[0-9a-f]{16}\\" + file_name + rb"'( for writing)?: " + re.escape(reason) + rb"\r\n\Z")

    def assertEndedFull(self, run, line, free):
        # One line naming the file in the working folder, which went with
        # the run (the README's full disk: never a silent fresh run).
        self.assertEqual(run.exit_code, 2, run.stderr)
        self.assertRegex(run.stderr, line)
        self.assertFalse(self.report.exists())
        self.assertEqual(os.listdir(self.temp), [])
        self.assertEqual(self.members(), [".swept", self.entry(KEY_C, "tiny.exe").name])
        self.assertEqual(os.statvfs(self.cache).f_bfree, free)

    def test_a_full_disk_during_the_first_unpack_publishes_nothing(self):
        line = self.full_disk()
        free = os.statvfs(self.cache).f_bfree
        app = self.cached_app(extra=[("big.bin", os.urandom(3 << 20))])
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.assertEndedFull(self.start(app), line(rb"[^']+"), free)

    def test_a_disk_that_fills_with_the_manifest_publishes_nothing(self):
        # The files take every page left; the manifest, written last, finds
        # none.
        line = self.full_disk()
        free = os.statvfs(self.cache).f_bfree
        pages = -(-len(PROBE) // 4096)
        app = self.cached_app(extra=[("fill.bin", b"f" * ((free - pages) * 4096))])
        self.assertEndedFull(self.start(app), line(rb"\.onefile-manifest\.part"), free)


class WithoutTheKey(CacheTestCase):
    def test_a_payload_without_the_key_leaves_the_cache_alone(self):
        plain = wine.write_file(self.scratch.file("app.exe"),
                                fmt.write_payload(LAUNCHER, fmt.build_entry_stream([("probe.exe", PROBE)])),
                                executable=True)
        local = pathlib.Path(self.scratch.file("local"))
        local.mkdir()
        # An entry under the very name and a working folder, as a cached
        # build of the same program would have left them.
        wine.write_file(str(self.entry() / "probe.exe"), b"not this one")
        wine.write_file(str(self.cache / (".work-%d-0123456789abcdef" % DEAD_PID) / "part"), b"left")
        self.cache.chmod(0o700)
        cases = [
            ("a root with an entry", self.windows_env(), self.cache),
            ("a root that does not exist", {"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(self.scratch.file("none"))},
             pathlib.Path(self.scratch.file("none"))),
            ("the default root", {"LOCALAPPDATA": wine.wine_path(local)}, local / "onefile"),
        ]
        for name, variables, root in cases:
            with self.subTest(case=name):
                before = planted_state(root) if root.exists() else None
                self.assertRanFresh(self.run_reported(plain, windows_env=variables))
                self.assertEqual(planted_state(root) if root.exists() else None, before)


if __name__ == "__main__":
    unittest.main()
