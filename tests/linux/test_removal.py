"""The removal of trees the child made: a bind mount of the same file
system left inside, chains deeper than any limit, links at every level, a
tree wide enough for the removal's threads, and a run signal during a long
removal."""

import os
import pathlib
import signal
import subprocess
import time
import unittest

from linux_launcher import PLAIN_USERS, LinuxLauncherTestCase, onefile_dirs, plain_user, read_report

# Generous bounds against a hang, not speed goals (bench/ has those): a
# chain of 20,000 levels takes about 10 s on a loaded disk here.
RUN_TIMEOUT = 180


def left_mount_line(folder):
    return b"Warning, left the extraction directory '%s' in place: something is still mounted inside it.\n" % (
        os.fsencode(folder))


class MountInside(LinuxLauncherTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a mount namespace of its own needs root")
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        if probe.returncode != 0:
            self.skipTest("unshare -m fails here: %s" % probe.stderr.decode().strip())

    def test_a_bind_mount_left_inside_the_tree_keeps_its_contents(self):
        # The launcher runs in a private mount namespace, so the mount the
        # child leaves goes with it. The victim is on the tree's own file
        # system, which st_dev cannot tell apart. At depth 100 the mount
        # point sits below the levels the removal keeps open.
        app = self.probe_app()
        for depth in (0, 3, 100):
            with self.subTest(depth=depth):
                victim = self.scratch / ("victim%d" % depth)
                (victim / "sub").mkdir(parents=True)
                (victim / "keep.txt").write_bytes(b"keep")
                (victim / "sub" / "deep.txt").write_bytes(b"deep")
                result = subprocess.run(["unshare", "-m", "--propagation", "private", str(app)],
                                        env=self.environment(bind=victim, depth=depth), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
                folder = self.extract_dir_of(read_report(self.report))
                self.assertEqual((result.returncode, result.stderr), (0, left_mount_line(folder)))
                self.assertEqual((victim / "keep.txt").read_bytes(), b"keep")
                self.assertEqual((victim / "sub" / "deep.txt").read_bytes(), b"deep")
                # What stays is the mount point and the folders above it:
                # every file of the tree went.
                files = [name for _, _, names in os.walk(folder) for name in names]
                points = [path for path, folders, _ in os.walk(folder) if "mnt" in folders]
                self.assertEqual((files, len(points)), ([], 1))
                subprocess.run(["rm", "-rf", str(folder)], check=True)

    def test_a_wide_tree_on_threads_leaves_only_the_mount_and_what_holds_it(self):
        # Six folders with links to outside at every level of a chain of
        # 40: the folders go to the removal's threads, the chain is deeper
        # than one thread's walk keeps open, and the mount at its bottom
        # is met by whichever thread gets there.
        outside = self.scratch / "outside"
        (outside / "deep").mkdir(parents=True)
        (outside / "kept.txt").write_bytes(b"kept")
        victim = self.scratch / "victim"
        victim.mkdir()
        (victim / "keep.txt").write_bytes(b"keep")
        result = subprocess.run(["unshare", "-m", "--propagation", "private", str(self.probe_app())],
                                env=self.environment(bind=victim, depth=40, fanout=6, links=outside),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        folder = self.extract_dir_of(read_report(self.report))
        self.assertEqual((result.returncode, result.stderr), (0, left_mount_line(folder)))
        self.assertEqual(sorted(os.listdir(victim)), ["keep.txt"])
        self.assertEqual(sorted(os.listdir(outside)), ["deep", "kept.txt"])
        self.assertEqual((outside / "kept.txt").stat().st_nlink, 1)
        # Folders alone, no link among them, and one way down: to the
        # mount point, now empty with the launcher's mount namespace gone.
        walked = list(os.walk(folder))
        self.assertEqual([name for _, _, names in walked for name in names], [])
        self.assertEqual([path for path, folders, _ in walked for name in folders
                          if os.path.islink(os.path.join(path, name))], [])
        self.assertEqual([os.path.basename(path) for path, folders, _ in walked if not folders], ["mnt"])
        subprocess.run(["rm", "-rf", str(folder)], check=True)


class DeepTrees(LinuxLauncherTestCase):
    def test_chains_deeper_than_any_limit_go(self):
        app = self.probe_app()
        for depth in (601, 5000, 20000):
            with self.subTest(depth=depth):
                result = self.run_app(app, env=self.environment(depth=depth), timeout=RUN_TIMEOUT)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertNoTree()

    def test_links_at_every_level_are_never_followed(self):
        # Symlinks to a folder and to a file outside, and a hard link to
        # that file, in the tree's root and at each of 80 levels: more than
        # the removal keeps open, so parts of the chain move up first.
        outside = self.scratch / "outside"
        (outside / "deep").mkdir(parents=True)
        (outside / "kept.txt").write_bytes(b"kept")
        (outside / "deep" / "deep.txt").write_bytes(b"deep")
        result = self.run_app(self.probe_app(), env=self.environment(depth=80, links=outside),
                              timeout=RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertNoTree()
        self.assertEqual(sorted(os.listdir(outside)), ["deep", "kept.txt"])
        self.assertEqual((outside / "kept.txt").read_bytes(), b"kept")
        self.assertEqual((outside / "kept.txt").stat().st_nlink, 1)
        self.assertEqual((outside / "deep" / "deep.txt").read_bytes(), b"deep")

    def test_a_wide_tree_goes_on_threads_on_one_processor_and_with_few_descriptors(self):
        # The same tree as above, wide as well: on the removal's threads,
        # on one processor (no thread), and with too few descriptors for
        # the threads (one walk, moving up what it cannot open).
        outside = self.scratch / "outside"
        outside.mkdir()
        (outside / "kept.txt").write_bytes(b"kept")
        app = self.probe_app()
        for way, prefix in (("threads", []), ("one processor", ["taskset", "-c", "0"]),
                            ("few descriptors", ["prlimit", "--nofile=40", "--"])):
            with self.subTest(way=way):
                result = subprocess.run([*prefix, str(app)], env=self.environment(depth=40, fanout=6, links=outside),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertNoTree()
                self.assertEqual(sorted(os.listdir(outside)), ["kept.txt"])
                self.assertEqual(((outside / "kept.txt").read_bytes(), (outside / "kept.txt").stat().st_nlink),
                                 (b"kept", 1))


class EntriesThatStay(LinuxLauncherTestCase):
    def test_what_cannot_be_removed_stays_with_one_line(self):
        # A folder the program made read-only, with 1 or 100 files inside:
        # more than the removal keeps track of at once in the second case.
        # As a plain user, since root may remove them anyway.
        ids = plain_user(PLAIN_USERS[0]) if os.geteuid() == 0 else None
        if ids is None:
            self.skipTest("needs root, to make and become the test user %s" % PLAIN_USERS[0])
        self.scratch.chmod(0o755)
        os.chown(self.temp_dir, *ids)
        for count in (1, 100):
            with self.subTest(files=count):
                script = ("#!/bin/sh\ncd \"${0%%/*}\" && mkdir locked && i=0 && while [ $i -lt %d ]; do "
                          ": > locked/f$i; i=$((i + 1)); done && chmod 500 locked\n" % count)
                app = self.write_packed([("run.sh", script.encode()), ("other\\file.txt", b"other")])
                result = subprocess.run([str(app)], env=self.environment(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, user=ids[0], group=ids[1],
                                        extra_groups=[])
                (name,) = onefile_dirs(self.temp_dir)
                folder = self.temp_dir / name
                self.assertEqual((result.returncode, result.stderr.decode()), (0, (
                    "Warning, gave up removing the extraction directory '%s': some of its entries cannot be "
                    "removed, or kept changing.\n" % folder)))
                self.assertEqual(os.listdir(folder), ["locked"])
                self.assertEqual(len(os.listdir(folder / "locked")), count)
                subprocess.run(["rm", "-rf", str(folder)], check=True)


class StoppedRemoval(LinuxLauncherTestCase):
    def test_a_run_signal_during_a_long_removal_ends_the_launcher(self):
        # A folder of 30,000 files takes about a second to remove. The
        # signal is sent again every 20 ms: one that is already pending when
        # the removal starts belongs to the run that ended and is dropped.
        app = self.probe_app()
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                made = pathlib.Path(str(self.report) + ".made")
                made.unlink(missing_ok=True)
                process = self.start_app(app, env=self.environment(files=30000))
                self.wait_for(made, process)
                deadline = time.monotonic() + 60
                while process.poll() is None and time.monotonic() < deadline:
                    process.send_signal(sig)
                    time.sleep(0.02)
                _, stderr = process.communicate(timeout=30)
                self.assertEqual((process.returncode, stderr), (-sig, b""))
                # Stopped where it was: the whole removal would have taken
                # far longer than the signals came.
                folder = self.extract_dir_of(read_report(self.report))
                self.assertTrue((folder / "wide").is_dir())
                subprocess.run(["rm", "-rf", str(folder)], check=True)

    def wait_for(self, path, process, timeout=60):
        deadline = time.monotonic() + timeout
        while not path.exists():
            if process.poll() is not None:
                self.fail("the launcher ended before its child made the tree: %r" % (process.communicate(),))
            if time.monotonic() > deadline:
                self.fail("the child did not make the tree")
            time.sleep(0.005)


if __name__ == "__main__":
    unittest.main()
