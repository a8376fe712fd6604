"""A normal run of the Linux launcher: exit status, what the child gets,
where the files go and that they go again."""

import os
import pathlib
import re
import signal
import stat
import subprocess
import unittest

import onefile_format
from linux_launcher import EMULATED, EXTRACT_NAME, PROBE, QEMU_IGNORED, LinuxLauncherTestCase, probe_bytes, read_report


class ExitStatus(LinuxLauncherTestCase):
    def test_child_exit_status_is_the_launchers(self):
        app = self.probe_app()
        for status in (0, 7, 255):
            with self.subTest(status=status):
                result = self.run_app(app, env=self.environment(exit=status))
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, b"", b""))
                self.assertNoTree()

    def test_child_killed_by_a_signal_kills_the_launcher_alike(self):
        app = self.probe_app()
        for sig in ("SIGTERM", "SIGINT"):
            with self.subTest(signal=sig):
                number = getattr(signal, sig)
                result = self.run_app(app, env=self.environment(signal=int(number)))
                self.assertEqual((result.returncode, result.stderr), (-number, b""))
                self.assertNoTree()


class OptionsBlock(LinuxLauncherTestCase):
    def test_records_it_may_skip_or_knows_run_the_program(self):
        stream = onefile_format.build_entry_stream([("probe", probe_bytes())])
        for name, block in [
            ("format record", onefile_format.options_block((0x8001, b"onefile-pack 0.1.0"))),
            ("unknown ancillary record", onefile_format.options_block((0xFFFF, b"later"), (0x8001, b"x"))),
        ]:
            with self.subTest(case=name):
                app = self.write_packed(block + onefile_format.zstd_frame(stream, checksum=True), raw=True)
                result = self.run_app(app, env=self.environment(exit=5))
                self.assertEqual((result.returncode, result.stderr), (5, b""))
                self.assertTrue(self.report.exists())
                self.report.unlink()
                self.assertNoTree()


class WhatTheChildGets(LinuxLauncherTestCase):
    ARGUMENTS = [
        [],
        ["one"],
        ["with space", "  leading and trailing  "],
        ["", "empty before and after", ""],
        [b"\xff\xfe not UTF-8 \x80", "caf\u00e9", "\"quoted\" and 'single' \\ back"],
    ]

    def test_argv_byte_for_byte(self):
        app = self.probe_app()
        for args in self.ARGUMENTS:
            with self.subTest(args=args):
                result = self.run_app(app, args)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = [os.fsencode(str(app))] + [a if isinstance(a, bytes) else a.encode() for a in args]
                self.assertEqual(read_report(self.report)["arg"], expected)

    def test_argv0_is_the_launchers_own(self):
        app = self.probe_app()
        result = self.run_app(app, ["x"], argv0="my name")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_report(self.report)["arg"], [b"my name", b"x"])

    def test_environment_variable_current_directory_and_group(self):
        app = self.probe_app()
        cwd = self.scratch / "somewhere"
        cwd.mkdir()
        env = self.environment()
        env["ONEFILE_TEST_OTHER"] = "kept"
        env["ZALTEN_ONEFILE_PARENT"] = "replaced"
        process_group = os.getpgrp()
        result = self.run_app(app, env=env, cwd=cwd)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = read_report(self.report)
        # The launcher is the child's parent; its pid is in the variable.
        parent = int(report["parent"][0])
        self.assertNotEqual(parent, os.getpid())
        self.assertEqual(report["cwd"], [os.fsencode(str(cwd))])
        # Same process group and session as the launcher, which has ours.
        self.assertEqual(int(report["pgid"][0]), process_group)
        self.assertEqual(int(report["sid"][0]), os.getsid(0))
        exe = report["exe"][0].decode()
        self.assertRegex(exe, "^" + re.escape(str(self.temp_dir)) + "/onefile_%d_\\d+/probe$" % parent)


class ExtractionDirectory(LinuxLauncherTestCase):
    def entries(self):
        return [("lib\\sub\\deep.txt", b"deep"), ("data.bin", bytes(range(256)) * 1000),
                ("empty", b""), ("lib\\dup.txt", b"first"), ("lib/dup.txt", b"second")]

    def test_files_while_the_child_runs(self):
        app = self.probe_app(self.entries())
        process = self.start_app(app)
        report = self.wait_ready(process)
        folder = self.extract_dir_of(report)
        self.assertRegex(folder.name, "^" + EXTRACT_NAME + "$")
        self.assertEqual(int(re.match(EXTRACT_NAME, folder.name).group(1)), process.pid)
        self.assertEqual(folder.parent, self.temp_dir)
        self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700)
        files = {}
        for root, dirs, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                files[os.path.relpath(path, folder)] = (pathlib.Path(path).read_bytes(), stat.S_IMODE(os.stat(path).st_mode))
            for name in dirs:
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, name)).st_mode), 0o700)
        self.assertEqual(files, {
            "probe": (probe_bytes(), 0o700),
            "lib/sub/deep.txt": (b"deep", 0o700),
            "data.bin": (bytes(range(256)) * 1000, 0o700),
            "empty": (b"", 0o700),
            "lib/dup.txt": (b"second", 0o700),
        })
        process.terminate()
        process.communicate(timeout=30)
        self.assertNoTree()

    def test_folders_in_any_order(self):
        # Folders shared with the entry before, partly shared, names that
        # are prefixes of others without being their folders.
        names = ["a/b/c/1", "a/b/2", "a/bc/3", "a/b/c/d/4", "x/5", "a/b/c/6", "ab/7", "a/8", "a/b/c/d/e/9", "10"]
        app = self.probe_app([(name.replace("/", "\\"), name.encode()) for name in names])
        process = self.start_app(app)
        folder = self.extract_dir_of(self.wait_ready(process))
        for name in names:
            self.assertEqual((folder / name).read_bytes(), name.encode())
        process.terminate()
        process.communicate(timeout=30)
        self.assertNoTree()

    def test_small_and_large_payloads_byte_for_byte(self):
        # The main thread writes a payload of fewer than 8 writer slots (an
        # open, each 128 KiB of data and a close take one) itself; from the
        # 8th on the writer thread does. The probe takes 3 slots, a small
        # file 3 more: one small file stays below, two go past the start.
        def content(seed, size):
            return (bytes([seed % 251]) + bytes(range(256))) * (size // 257) + bytes(size % 257)
        payloads = {
            "one small file": [("a.txt", b"a")],
            "two small files": [("a.txt", b"a"), ("sub\\b.txt", b"b")],
            "five files of 200 KB": [("lib\\f%d.bin" % i, content(i, 200_000)) for i in range(5)],
            "many files and a large one": [("d%d\\f%d.txt" % (i % 7, i), content(i, 3_000 + i)) for i in range(60)]
            + [("big.bin", content(99, 3 * 1024 * 1024 + 5))],
        }
        for index, (label, entries) in enumerate(payloads.items()):
            with self.subTest(payload=label):
                # The report of the run before would pass for this one's.
                for path in (self.report, pathlib.Path(str(self.report) + ".ready")):
                    path.unlink(missing_ok=True)
                app = self.write_packed([("probe", probe_bytes()), *entries], name="app%d" % index)
                process = self.start_app(app)
                folder = self.extract_dir_of(self.wait_ready(process))
                for name, data in entries:
                    self.assertEqual((folder / name.replace("\\", "/")).read_bytes(), data, name)
                process.terminate()
                process.communicate(timeout=30)
                self.assertNoTree()

    def test_temporary_directory_from_tmpdir_else_tmp(self):
        app = self.probe_app()
        for tmpdir, expected in ((str(self.temp_dir) + "/", str(self.temp_dir)), (None, "/tmp"), ("", "/tmp")):
            with self.subTest(tmpdir=tmpdir):
                env = self.environment()
                if tmpdir is None:
                    del env["TMPDIR"]
                else:
                    env["TMPDIR"] = tmpdir
                result = self.run_app(app, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                exe = read_report(self.report)["exe"][0].decode()
                self.assertRegex(exe, "^" + re.escape(expected) + "/" + EXTRACT_NAME + "/probe$")
                self.assertFalse(os.path.exists(os.path.dirname(exe)))


class InheritedSignals(LinuxLauncherTestCase):
    def test_ignored_signals_and_the_mask_pass_to_the_program(self):
        if EMULATED:
            # Seen in /proc/<pid>/status: the emulator catches every signal
            # itself (SigIgn 0), so what the emulated launcher leaves
            # ignored is no longer ignored across its emulated exec.
            self.skipTest(QEMU_IGNORED)
        # As nohup and a supervisor leave them: SIGHUP and SIGTERM ignored,
        # SIGUSR2 and a real-time signal blocked. The program starts with
        # exactly what the probe started with run directly.
        def inherit():
            for sig in (signal.SIGHUP, signal.SIGTERM):
                signal.signal(sig, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2, 40})

        reports = []
        for program in (self.probe_app(), PROBE):
            self.report.unlink(missing_ok=True)
            result = subprocess.run([str(program)], env=self.environment(), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, preexec_fn=inherit, timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            report = read_report(self.report)
            reports.append((report["blocked"][0].split(b","), report["ignored"][0].split(b",")))
        packed, direct = reports
        self.assertEqual(packed, direct)
        self.assertTrue({b"12", b"40"} <= set(packed[0]), packed)
        self.assertTrue({b"1", b"15"} <= set(packed[1]), packed)
        self.assertNoTree()


if __name__ == "__main__":
    unittest.main()
