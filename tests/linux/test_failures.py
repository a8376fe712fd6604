"""Payloads the Linux launcher refuses and programs it cannot start: the
Windows launcher's outcomes where they apply, each a table row."""

import os
import re
import shutil
import subprocess
import unittest

import onefile_format
from extraction_fixtures import nested_name
from linux_launcher import EMULATED, EXTRACT_NAME, LAUNCHER, QEMU_VFORK, RANDOM_EXTRACT_NAME, LinuxLauncherTestCase, onefile_dirs, probe_bytes
from mounts import mount_tmpfs


def damaged(reason):
    """The one line of a payload that cannot be read, for any packed file."""
    return re.compile(rb"Error, the packed data of '[^']*' is damaged: " + reason +
                      rb"; the file is incomplete or was altered\.\n\Z")


CUT_SHORT = damaged(rb"the compressed data ends too early")
BAD_TRAILER = damaged(rb"its trailer names no place inside the file")
LEAVES = re.compile(rb"Error, the payload has an entry whose name leaves the extraction directory "
                    rb"\(an absolute path or a '\.\.' component\)\.\n\Z")


class PayloadFailures(LinuxLauncherTestCase):
    def stream(self, entries, end_marker=True):
        return onefile_format.build_entry_stream(entries, end_marker=end_marker)

    def cases(self):
        good = self.stream([("probe", probe_bytes())])
        frame = onefile_format.zstd_frame(good)
        marker_early = self.stream([("probe", probe_bytes())]) + self.stream([("more", b"data")])
        checked = onefile_format.zstd_frame(good, checksum=True)
        wrong_checksum = checked[:-1] + bytes([checked[-1] ^ 0xFF])
        return [
            # name, payload options, status, stderr pattern, tree left behind
            ("bad magic", dict(content=good, magic=b"ZUX"), 3,
             damaged(rb"no payload begins where its trailer points"), False),
            ("nothing appended", dict(whole=True), 3, damaged(rb"[^;]+"), False),
            ("start at 2^31", dict(content=good, trailer=2 ** 31), 3, BAD_TRAILER, False),
            ("start past the end", dict(content=good, trailer=10 ** 9), 3, BAD_TRAILER, False),
            ("truncated region", dict(content=frame[:len(frame) // 2], raw=True), 3, CUT_SHORT, False),
            ("empty region", dict(content=b"", raw=True, filler=b""), 3, CUT_SHORT, False),
            ("corrupt frame", dict(content=frame[:8] + bytes(len(frame) - 8), raw=True), 3, damaged(rb"[^;]+"),
             False),
            ("checksum wrong", dict(content=wrong_checksum, raw=True),
             3, damaged(rb"Restored data doesn't match checksum"), False),
            # The end marker counts only where the frame ends.
            ("content after the end marker", dict(content=marker_early), 3,
             damaged(rb"data follows the end of its list of files"), False),
            ("end marker, frame cut short", dict(content=checked[:-2], raw=True, filler=b""), 3, CUT_SHORT, False),
            ("unknown critical option", dict(content=onefile_format.options_block((0x0001, b"x")) + frame, raw=True),
             3, re.compile(rb"Error, '[^']*' needs a newer launcher: its payload holds option 0x0001, which this one "
                           rb"does not read\.\n\Z"), False),
            ("options block past the region", dict(content=onefile_format.options_block(size=60000) + frame, raw=True),
             3, damaged(rb"its options block breaks the format's rules"), False),
            ("name of 1024 units", dict(content=self.stream([(nested_name(1024, "n"), b"")])), 3,
             damaged(rb"a file's name is longer than the format allows"), False),
            ("name of 1023 units", dict(content=self.stream([("probe", probe_bytes()), (nested_name(1023, "n"), b"x")])),
             0, re.compile(rb"\Z"), False),
            ("name ending with a separator", dict(content=self.stream([("probe", probe_bytes()), ("dir\\", b"")])),
             2, re.compile(rb"Error, failed to open '.*/onefile_\d+_\d+/dir/' for writing: Is a directory\.\n\Z"), True),
            ("no entries", dict(content=self.stream([])), 3,
             re.compile(rb"Error, the payload holds no program to run: its entry stream is empty\.\n\Z"), False),
            ("unpaired surrogate", dict(content=self.stream([("probe", probe_bytes()),
                                                             (b"a\x00\x00\xd8b\x00", b"")])), 3,
             re.compile(rb"Error, the payload has an entry whose name is not text \(an unpaired UTF-16 "
                        rb"surrogate\)\.\n\Z"), False),
        ] + [
            ("leaving: %s" % name, dict(content=self.stream([("probe", probe_bytes()), (name, b"evil")])), 3,
             LEAVES, False)
            for name in ("..\\escaped", "../escaped", "\\escaped", "/escaped", "sub\\..\\..\\escaped", "sub\\..",
                         "..")
        ]

    def test_outcomes(self):
        for name, options, status, stderr, tree_left in self.cases():
            with self.subTest(case=name):
                if "whole" in options:
                    app = self.scratch / "app"
                    app.write_bytes(LAUNCHER.read_bytes())
                    app.chmod(0o755)
                else:
                    content = options.pop("content")
                    app = self.write_packed(content, **options)
                result = self.run_app(app)
                left = onefile_dirs(self.temp_dir)
                for leftover in left:
                    shutil.rmtree(self.temp_dir / leftover)
                self.assertEqual(result.returncode, status, result.stderr)
                if stderr is not None:
                    self.assertRegex(result.stderr, stderr)
                self.assertEqual(result.stdout, b"")
                # A payload refused for what it holds leaves nothing; nothing
                # ever lands outside the tree.
                self.assertEqual(len(left), 1 if tree_left else 0, left)
                self.assertFalse((self.scratch / "escaped").exists())
                self.assertFalse((self.temp_dir / "escaped").exists())


class DirectoryFailures(LinuxLauncherTestCase):
    def test_temporary_directory_that_cannot_be_used(self):
        app = self.probe_app()
        missing = self.scratch / "missing"
        a_file = self.scratch / "a-file"
        a_file.write_bytes(b"")
        cases = [
            (missing, "open the temporary directory '%s'.\nNo such file or directory" % missing),
            (a_file, "open the temporary directory '%s'.\nNot a directory" % a_file),
        ]
        for temp_dir, message in cases:
            with self.subTest(temp_dir=temp_dir.name):
                env = self.environment()
                env["TMPDIR"] = str(temp_dir)
                result = self.run_app(app, env=env)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (1, b"", "Error, failed to %s\n" % message))


    def test_an_existing_name_is_never_used(self):
        """strace's fault injection makes mkdirat fail with EEXIST, as it
        would for a name that someone else created first: the launcher takes
        a new time value, hence a new name, each time; after the template's
        16 names, 16 more with random bits; and after its last attempt gives
        up, having created and run nothing."""
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed (scripts/setup installs it)")
        if subprocess.run([strace, "-qq", "-o", os.devnull, "true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("strace cannot trace here (ptrace is not permitted)")
        app = self.probe_app()
        trace = self.scratch / "trace.txt"
        env = self.environment()
        # The sanitizer build's leak check cannot run under ptrace; the other
        # checks can.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        cases = [
            # (failing calls, status, standard error, attempts)
            ("1..3", 0, "", 4),
            ("1..20", 0, "", 21),
            ("1+", 1, "Error, failed to create a new extraction directory: every name tried exists already.\n"
             "File exists\n", 32),
        ]
        for failing, status, stderr, attempts in cases:
            with self.subTest(failing=failing):
                result = subprocess.run([strace, "-f", "-qq", "-o", str(trace), "-e", "trace=mkdirat",
                                         "-e", "inject=mkdirat:error=EEXIST:when=" + failing, str(app)],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((result.returncode, result.stderr.decode()), (status, stderr))
                calls = re.findall(r'mkdirat\(\d+, "(onefile_[^"]*)", 0700\) = (-?\d+)', trace.read_text())
                names = [name for name, _ in calls]
                self.assertEqual(len(calls), attempts, calls)
                self.assertEqual(len(set(names)), attempts, names)
                for index, name in enumerate(names):
                    self.assertRegex(name, "^%s$" % (EXTRACT_NAME if index < 16 else RANDOM_EXTRACT_NAME))
                self.assertEqual([outcome for _, outcome in calls],
                                 ["-1"] * (attempts - 1) + ["0" if status == 0 else "-1"])
                self.assertEqual(self.report.exists(), status == 0)
                self.assertEqual(onefile_dirs(self.temp_dir), [])
                if self.report.exists():
                    self.report.unlink()


@unittest.skipIf(EMULATED, QEMU_VFORK)
class ExecFailures(LinuxLauncherTestCase):
    def test_program_that_cannot_start(self):
        cases = [
            ("missing interpreter", b"#!/nonexistent/interpreter\n", "its interpreter or dynamic loader was not "
             "found \\(No such file or directory\\)"),
            ("no known format", b"\x00\x01\x02 not a program", "it is not in a format this system can run "
             "\\(Exec format error\\)"),
        ]
        for name, program, cause in cases:
            with self.subTest(case=name):
                app = self.write_packed([("prog", program), ("data", b"x")])
                result = self.run_app(app)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr.decode(), "^Error, failed to run the unpacked program '%s/onefile_\\d+_"
                                 "\\d+/prog': %s\\.\n\\Z" % (re.escape(str(self.temp_dir)), cause))
                self.assertNoTree()

    def test_temporary_directory_mounted_noexec(self):
        mount_point = self.scratch / "noexec"
        mount_point.mkdir()
        mount_tmpfs(self, mount_point, "noexec,size=16m")
        app = self.probe_app()
        env = self.environment()
        env["TMPDIR"] = str(mount_point)
        result = self.run_app(app, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), "^Error, failed to run the unpacked program '%s/onefile_\\d+_\\d+/"
                         "probe': permission denied; the temporary directory is mounted noexec, set TMPDIR to a "
                         "directory where programs may run \\(Permission denied\\)\\.\n\\Z" % re.escape(str(mount_point)))
        self.assertEqual(os.listdir(mount_point), [])


if __name__ == "__main__":
    unittest.main()
