"""Signals for real: what reaches the child, how the launcher ends, and the
tree removed whatever was planted in it or kept open."""

import os
import pathlib
import pty
import select
import shutil
import signal
import subprocess
import time
import unittest

from linux_launcher import EMULATED, QEMU_CORE_LINE, QEMU_REAL_TIME, LinuxLauncherTestCase, onefile_dirs, read_report
from mounts import mount_tmpfs

# The signals that end a process by default and may be caught, apart from
# SIGTERM: each one ends an unpacking launcher, and is passed on to a
# running program.
TERMINATING = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
               signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPIPE, signal.SIGPOLL,
               signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN + 3, signal.SIGRTMAX)
# The kernel's first real-time signals, which the C libraries keep for
# themselves (musl 32 to 34, glibc 32 and 33, so that the probe, built with
# glibc, cannot catch those two): the launcher treats them as the others.
RESERVED = (32, 33, 34)


def name_of(sig):
    return sig.name if isinstance(sig, signal.Signals) else "signal %d" % sig


def catching(signals):
    return ",".join(str(int(sig)) for sig in signals)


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
        # Forwarded once each, SIGINT and SIGQUIT too: sent to the launcher
        # alone (kill), they reach nobody else.
        signals = self.terminating_signals_here()
        process = self.start_app(self.probe_app(), env=self.environment(wait=1, catch=catching(signals)))
        self.wait_ready(process)
        for count, sig in enumerate(signals, 1):
            process.send_signal(sig)
            self.wait_for_signals(count)
        self.assertIsNone(process.poll())
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(self.received_signals(), [*signals, signal.SIGTERM])
        self.assertNoTree()

    def test_reserved_real_time_signals_reach_the_program(self):
        # The probe takes their default action: it ends by the signal, the
        # launcher ends the same way once it has removed the tree, and no
        # program is left running. An ordinary real-time signal beside them.
        if EMULATED:
            self.skipTest(QEMU_REAL_TIME)
        app = self.probe_app()
        for sig in (*RESERVED, signal.SIGRTMIN + 3):
            with self.subTest(signal=name_of(sig)):
                self.report.unlink(missing_ok=True)
                pathlib.Path(str(self.report) + ".ready").unlink(missing_ok=True)
                process = self.start_app(app, env=self.environment(wait=1))
                child = int(self.wait_ready(process)["pid"][0])
                process.send_signal(sig)
                _, stderr = process.communicate(timeout=30)
                self.assertEqual((process.returncode, stderr), (-sig, b""))
                self.assertFalse(pathlib.Path("/proc/%d" % child).exists(), "the program runs on")
                self.assertNoTree()

    def terminating_signals_here(self):
        """TERMINATING, without the real-time ones under emulation."""
        if not EMULATED:
            return TERMINATING
        with self.subTest(signals="real-time"):
            self.skipTest(QEMU_REAL_TIME)
        return tuple(sig for sig in TERMINATING if sig < signal.SIGRTMIN)

    def wait_for_signals(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.received_signals()) < count and time.monotonic() < deadline:
            time.sleep(0.01)

    def test_sigint_reaches_the_program_once(self):
        # kill -INT of the launcher: passed on. A typed Ctrl-C: the terminal
        # sends it to the whole foreground group, the program included, and
        # the launcher does not pass it on a second time.
        app = self.probe_app()
        env = self.environment(wait=1, catch=catching([signal.SIGINT]))
        for how in ("kill", "terminal"):
            with self.subTest(sent_by=how):
                for path in (self.report, pathlib.Path(str(self.report) + ".ready"),
                             pathlib.Path(str(self.report) + ".signals")):
                    path.unlink(missing_ok=True)
                if how == "kill":
                    process = self.start_app(app, env=env)
                    self.wait_ready(process)
                    process.send_signal(signal.SIGINT)
                    self.wait_for_signals(1)
                    # Time for a second one to arrive, if there were one.
                    time.sleep(0.3)
                    process.send_signal(signal.SIGTERM)
                    _, stderr = process.communicate(timeout=30)
                    status = process.returncode
                else:
                    status, stderr = self.run_on_a_terminal(app, env)
                self.assertEqual((status, stderr), (0, b""))
                self.assertEqual(self.received_signals(), [signal.SIGINT, signal.SIGTERM])
                self.assertNoTree()

    def run_on_a_terminal(self, app, env):
        """Runs app as the foreground group of a new pseudo-terminal, types
        Ctrl-C once the probe is ready, then sends SIGTERM to the launcher.
        Returns its exit status and what the terminal showed."""
        pid, terminal = pty.fork()
        if pid == 0:
            try:
                os.execve(str(app), [str(app)], env)
            finally:
                os._exit(127)
        shown = b""
        ready = pathlib.Path(str(self.report) + ".ready")
        deadline = time.monotonic() + 30
        typed = terminated = False
        status = None
        while status is None:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                self.fail("the launcher on the terminal did not end: %r" % shown)
            if select.select([terminal], [], [], 0.01)[0]:
                try:
                    shown += os.read(terminal, 4096)
                except OSError:
                    pass
            if not typed and ready.exists():
                os.write(terminal, b"\x03")
                typed = True
                typed_at = time.monotonic()
            if typed and not terminated and self.received_signals() and time.monotonic() - typed_at > 0.3:
                os.kill(pid, signal.SIGTERM)
                terminated = True
            ended, wait_status = os.waitpid(pid, os.WNOHANG)
            if ended == pid:
                status = os.waitstatus_to_exitcode(wait_status)
        os.close(terminal)
        # The terminal echoes the typed Ctrl-C; nothing else may show.
        return status, shown.replace(b"^C", b"")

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


class DuringUnpacking(LinuxLauncherTestCase):
    def test_every_terminating_signal_ends_the_unpacking_and_leaves_nothing(self):
        # Sent as soon as the tree shows, with 256 MiB still to unpack: the
        # program never starts, nothing stays, and the launcher ends by the
        # signal, as it would have ended without a payload to remove.
        # Under emulation without the reserved ones, which qemu-user keeps
        # for itself.
        app = self.probe_app([("big%d" % i, bytes(range(256)) * (128 * 1024)) for i in range(8)])
        for sig in (signal.SIGTERM, *TERMINATING, *(() if EMULATED else RESERVED)):
            with self.subTest(signal=name_of(sig)):
                process = subprocess.Popen([str(app)], env=self.environment(wait=1), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                deadline = time.monotonic() + 30
                while not onefile_dirs(self.temp_dir) and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.001)
                process.send_signal(sig)
                _, stderr = process.communicate(timeout=60)
                stderr = QEMU_CORE_LINE.sub(b"", stderr) if EMULATED else stderr
                left = onefile_dirs(self.temp_dir)
                for leftover in left:
                    shutil.rmtree(self.temp_dir / leftover)
                self.assertEqual((process.returncode, stderr), (-sig, b""))
                self.assertFalse(self.report.exists(), "the program started")
                self.assertEqual(left, [])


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
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        mount_tmpfs(self, mount_point, "size=1m")
        (mount_point / "kept.txt").write_bytes(b"kept")
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(stderr, b"Warning, left the extraction directory '%s' in place: something is still "
                         b"mounted inside it.\n" % os.fsencode(folder))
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
