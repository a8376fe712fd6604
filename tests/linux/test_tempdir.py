"""The temporary directory and the start of the program: which directories
the launcher refuses, what a set-user-ID launcher ignores, that the program
started is the one unpacked even when its directory is swapped, and that
the umask changes nothing of what is unpacked."""

import os
import pathlib
import re
import signal
import stat
import subprocess
import time
import unittest

from linux_launcher import (EMULATED, LAUNCHER, NO_NEW_PRIVS, PLAIN_USERS, QEMU_SET_USER_ID, LinuxLauncherTestCase, onefile_dirs,
                            plain_user, probe_bytes, read_report)

SHARED = ("Error, the temporary directory '%s' can be written by other users and is not sticky, so they could "
          "replace what is unpacked there; set TMPDIR to a directory of your own.\n")
FOREIGN_OWNER = ("Error, the temporary directory '%s' belongs to another user, who could replace what is unpacked "
                 "there; set TMPDIR to a directory of your own.\n")


class PlainUserTestCase(LinuxLauncherTestCase):
    """Runs as another user than root need the scratch folder reachable."""

    def setUp(self):
        super().setUp()
        self.scratch.chmod(0o755)

    def user(self, name=PLAIN_USERS[0]):
        ids = plain_user(name) if os.geteuid() == 0 else None
        if ids is None:
            self.skipTest("needs root, to make and become the test user %s" % name)
        return ids

    def folder_of(self, ids, name, mode=0o700):
        """A new folder in the scratch folder, owned by ids."""
        folder = self.scratch / name
        folder.mkdir()
        os.chown(folder, *ids)
        folder.chmod(mode)
        return folder

    def as_user(self, ids):
        return dict(user=ids[0], group=ids[1], extra_groups=[])


class TemporaryDirectory(PlainUserTestCase):
    def test_who_else_can_change_it(self):
        app = self.probe_app()
        cases = [
            # (name, mode, owner, runs as, standard error or None when it runs)
            ("others may write", 0o777, None, None, SHARED),
            ("the group may write", 0o770, None, None, SHARED),
            ("sticky, anyone may write", 0o1777, None, None, None),
            ("sticky, write and search only", 0o1733, None, "user", None),
            ("another user's", 0o755, "user", None, FOREIGN_OWNER),
        ]
        for name, mode, owner, runner, refusal in cases:
            with self.subTest(case=name):
                ids = self.user() if "user" in (owner, runner) else None
                temp_dir = self.scratch / ("tmp-%o" % mode)
                temp_dir.mkdir()
                if owner == "user":
                    os.chown(temp_dir, *ids)
                temp_dir.chmod(mode)
                reports = self.folder_of(ids, "reports-%o" % mode) if runner == "user" else self.scratch
                report = reports / "report.txt"
                report.unlink(missing_ok=True)
                env = self.environment()
                env.update(TMPDIR=str(temp_dir), ONEFILE_PROBE_REPORT=str(report))
                result = subprocess.run([str(app)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=60, **(self.as_user(ids) if runner == "user" else {}))
                if refusal is not None:
                    self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                     (1, b"", refusal % temp_dir))
                    self.assertFalse(report.exists())
                else:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    exe = os.fsdecode(read_report(report)["exe"][0])
                    self.assertEqual(pathlib.Path(exe).parent.parent, temp_dir)
                self.assertEqual(os.listdir(temp_dir), [])

    def test_set_user_id_launcher_ignores_the_callers_tmpdir(self):
        owner = self.user(PLAIN_USERS[0])
        caller = self.user(PLAIN_USERS[1])
        if LAUNCHER.name.endswith("-sanitized"):
            # Its leak check stops the threads with ptrace, which a
            # set-user-ID process refuses, and its options (/proc/self/environ)
            # cannot be read there to turn it off.
            self.skipTest("the sanitizer build cannot run set-user-ID")
        if EMULATED:
            self.skipTest(QEMU_SET_USER_ID)
        if NO_NEW_PRIVS:
            self.skipTest("no_new_privs (the seccomp filter of onefile-no-execveat) makes set-user-ID bits void")
        if os.statvfs(self.scratch).f_flag & os.ST_NOSUID:
            self.skipTest("the scratch folder's file system is mounted nosuid")
        app = self.probe_app()
        os.chown(app, *owner)
        app.chmod(0o4755)
        # Sticky and open to all, so that the launcher's own user could unpack
        # there; its owner, the caller, could still rename what is made in it.
        callers_temp = self.folder_of(caller, "callers-tmp", 0o1777)
        reports = self.scratch / "reports"
        reports.mkdir()
        reports.chmod(0o1777)
        env = self.environment(wait=1)
        env.update(TMPDIR=str(callers_temp), ONEFILE_PROBE_REPORT=str(reports / "report.txt"))
        process = subprocess.Popen([str(app)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   **self.as_user(caller))
        self.addCleanup(self.reap, process)
        self.report = reports / "report.txt"
        report = self.wait_ready(process)
        # The tree is where the launcher's own user unpacks: /tmp.
        self.assertEqual(os.listdir(callers_temp), [])
        folder = self.extract_dir_of(report)
        self.assertEqual(folder.parent, pathlib.Path("/tmp"))
        self.assertEqual(os.stat(folder).st_uid, owner[0])
        self.assertEqual((int(report["uid"][0]), int(report["euid"][0])), (caller[0], owner[0]))
        process.terminate()
        _, stderr = process.communicate(timeout=30)
        self.assertEqual((process.returncode, stderr), (0, b""))
        self.assertFalse(folder.exists())


class SwappedDirectory(LinuxLauncherTestCase):
    RUNS = 10

    def test_a_swapped_extraction_directory_never_runs_a_foreign_program(self):
        # Stopped while it unpacks (no child yet), the launcher's directory
        # is renamed and another of the same name put in its place, holding
        # a program of the same name. The program that runs must be the one
        # unpacked, from the renamed directory.
        app = self.probe_app([("big%d" % i, bytes(range(256)) * (64 * 1024)) for i in range(8)])
        marker = self.scratch / "foreign-ran"
        foreign = b"#!/bin/sh\necho foreign >> '%s'\n" % os.fsencode(marker)
        swapped = 0
        real = 0
        for run in range(self.RUNS * 3):
            if swapped == self.RUNS:
                break
            self.report.unlink(missing_ok=True)
            process = subprocess.Popen([str(app)], env=self.environment(), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            folder = self.wait_for_tree(process)
            if folder is not None and self.stop_before_the_child(process):
                moved = self.scratch / ("moved%d" % run)
                os.rename(folder, moved)
                folder.mkdir()
                (folder / "probe").write_bytes(foreign)
                (folder / "probe").chmod(0o755)
                swapped += 1
                os.kill(process.pid, signal.SIGCONT)
            _, stderr = process.communicate(timeout=60)
            self.assertEqual((process.returncode, stderr), (0, b""))
            if (self.scratch / ("moved%d" % run)).exists() and self.report.exists():
                exe = os.fsdecode(read_report(self.report)["exe"][0])
                real += pathlib.Path(exe).parent == self.scratch / ("moved%d" % run)
                # What was put in its place is not the launcher's to remove.
                self.assertEqual(os.listdir(folder), ["probe"])
            for leftover in onefile_dirs(self.temp_dir):
                subprocess.run(["rm", "-rf", str(self.temp_dir / leftover)], check=True)
        foreign_runs = len(marker.read_text().split()) if marker.exists() else 0
        self.assertEqual((swapped, foreign_runs, real), (self.RUNS, 0, self.RUNS),
                         "(swaps, foreign programs run, the unpacked program run from the renamed directory)")

    def wait_for_tree(self, process):
        """The launcher's directory, once it holds the program: by then the
        launcher has opened it (it does so right after mkdirat, by name, a
        step that only the user and root can disturb in an accepted
        temporary directory)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and process.poll() is None:
            names = onefile_dirs(self.temp_dir)
            if names and (self.temp_dir / names[0] / "probe").exists():
                return self.temp_dir / names[0]
            time.sleep(0.001)
        return None

    def stop_before_the_child(self, process):
        os.kill(process.pid, signal.SIGSTOP)
        # Stopped for certain once /proc says so; with no child yet, the exec
        # comes after the swap.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            state = pathlib.Path("/proc/%d/stat" % process.pid).read_text().rpartition(")")[2].split()[0]
            if state == "T":
                break
            time.sleep(0.001)
        children = pathlib.Path("/proc/%d/task/%d/children" % (process.pid, process.pid)).read_text().split()
        if children:
            os.kill(process.pid, signal.SIGCONT)
            return False
        return True


class Umask(PlainUserTestCase):
    def test_the_umask_changes_nothing_unpacked_and_reaches_the_child(self):
        entries = [("lib\\sub\\deep.txt", b"deep"), ("data.bin", bytes(range(256)) * 1000)]
        app = self.probe_app(entries)
        for runner in ("caller", "user"):
            for mask in (0o177, 0o777):
                with self.subTest(runner=runner, umask="%03o" % mask):
                    ids = self.user() if runner == "user" else None
                    if ids is not None:
                        self.temp_dir = self.folder_of(ids, "tmp-%03o" % mask)
                        self.report = self.folder_of(ids, "reports-%03o" % mask) / "report.txt"
                    for path in (self.report, pathlib.Path(str(self.report) + ".ready")):
                        path.unlink(missing_ok=True)
                    process = self.start_app(app, env=self.environment(wait=1), umask=mask,
                                             **(self.as_user(ids) if ids is not None else {}))
                    report = self.wait_ready(process)
                    self.assertEqual(report["umask"][0].decode(), "%03o" % mask)
                    folder = self.extract_dir_of(report)
                    modes = {}
                    for root, dirs, names in os.walk(folder):
                        for name in dirs + names:
                            path = os.path.join(root, name)
                            modes[os.path.relpath(path, folder)] = stat.S_IMODE(os.lstat(path).st_mode)
                    self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700)
                    self.assertEqual(modes, {"probe": 0o700, "lib": 0o700, "lib/sub": 0o700,
                                             "lib/sub/deep.txt": 0o700, "data.bin": 0o700})
                    for name, data in entries:
                        self.assertEqual((folder / name.replace("\\", "/")).read_bytes(), data)
                    process.terminate()
                    _, stderr = process.communicate(timeout=30)
                    self.assertEqual((process.returncode, stderr), (0, b""))
                    self.assertNoTree()


if __name__ == "__main__":
    unittest.main()
