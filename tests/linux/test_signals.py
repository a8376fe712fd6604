"""Signals for real: what reaches the child, how the launcher ends, and the
tree removed whatever was planted in it or kept open."""

import os
import pathlib
import shutil
import signal
import subprocess
import time
import unittest

from linux_launcher import LinuxLauncherTestCase, read_report


class Forwarding(LinuxLauncherTestCase):
    def test_sigterm_to_the_launcher_reaches_the_child_and_the_tree_goes(self):
        process = self.start_app(self.probe_app(), env=self.environment(wait=1, exit=3))
        folder = self.extract_dir_of(self.wait_ready(process))
        self.assertTrue(folder.is_dir())
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=30)
        self.assertEqual((process.returncode, stderr), (3, b""))
        self.assertEqual(self.received_signals(), [signal.SIGTERM])
        self.assertNoTree()

    def test_signals_sent_to_the_launcher_alone(self):
        # Forwarded once each: SIGHUP, SIGUSR1, SIGUSR2. Ignored: SIGINT and
        # SIGQUIT, which a terminal sends to the whole group anyway.
        process = self.start_app(self.probe_app())
        self.wait_ready(process)
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
            process.send_signal(sig)
            time.sleep(0.05)
        deadline = time.monotonic() + 10
        while len(self.received_signals()) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIsNone(process.poll())
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(self.received_signals(), [signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM])
        self.assertNoTree()

    def test_sigint_to_the_whole_process_group(self):
        # As a typed Ctrl-C: the child, in the launcher's group, ends by it,
        # and the launcher ends by it too, so that a shell sees SIGINT.
        process = self.start_app(self.probe_app(), start_new_session=True)
        report = self.wait_ready(process)
        self.assertEqual(int(report["pgid"][0]), process.pid)
        os.killpg(process.pid, signal.SIGINT)
        _, stderr = process.communicate(timeout=30)
        self.assertEqual((process.returncode, stderr), (-signal.SIGINT, b""))
        self.assertEqual(self.received_signals(), [])
        self.assertNoTree()

    def test_sigterm_at_any_moment_of_a_run(self):
        # Before the directory or while unpacking, the launcher ends by
        # SIGTERM; once the child runs, the child gets it and the launcher
        # ends with the child's status. Either way no tree is left.
        big = bytes(range(256)) * (64 * 1024)
        app = self.probe_app([("big%d" % i, big) for i in range(4)])
        for delay in (0, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4):
            with self.subTest(delay=delay):
                process = subprocess.Popen([str(app)], env=self.environment(wait=1, exit=5),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(delay)
                process.send_signal(signal.SIGTERM)
                _, stderr = process.communicate(timeout=60)
                self.assertIn(process.returncode, (-signal.SIGTERM, 5))
                self.assertEqual(stderr, b"")
                self.assertNoTree()


class Removal(LinuxLauncherTestCase):
    def test_links_planted_while_the_child_runs(self):
        outside = self.scratch / "outside"
        (outside / "deep").mkdir(parents=True)
        (outside / "deep" / "kept.txt").write_bytes(b"kept")
        (outside / "file.txt").write_bytes(b"file")
        process = self.start_app(self.probe_app([("sub\\inner.txt", b"inner")]))
        folder = self.extract_dir_of(self.wait_ready(process))
        os.symlink(outside, folder / "to_directory")
        os.symlink(outside / "file.txt", folder / "to_file")
        os.symlink(outside / "deep", folder / "sub" / "nested_to_directory")
        os.symlink("/nonexistent", folder / "dangling")
        os.mkfifo(folder / "fifo")
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        self.assertNoTree()
        self.assertEqual((outside / "deep" / "kept.txt").read_bytes(), b"kept")
        self.assertEqual((outside / "file.txt").read_bytes(), b"file")

    def test_removal_does_not_enter_another_file_system(self):
        process = self.start_app(self.probe_app())
        folder = self.extract_dir_of(self.wait_ready(process))
        mount_point = folder / "mounted"
        mount_point.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "onefile-test", str(mount_point)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.addCleanup(subprocess.run, ["umount", str(mount_point)])
        (mount_point / "kept.txt").write_bytes(b"kept")
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        # Everything of the launcher's own file system went; the mount point
        # and what it holds stayed, and so did the folders above it.
        self.assertEqual(sorted(os.listdir(folder)), ["mounted"])
        self.assertEqual((mount_point / "kept.txt").read_bytes(), b"kept")

    def test_removal_with_the_programs_files_still_open(self):
        app = self.probe_app([("lib\\data.bin", b"data")])
        result = self.run_app(app, env=self.environment(hold=1, exit=4))
        report = read_report(self.report)
        holder = int(report["holder"][0])
        self.addCleanup(self.end_holder, holder)
        self.assertEqual((result.returncode, result.stderr), (4, b""))
        # The holder still runs, with the program and its folder open.
        self.assertTrue(pathlib.Path("/proc/%d" % holder).exists())
        self.assertNoTree()

    def end_holder(self, pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    unittest.main()
