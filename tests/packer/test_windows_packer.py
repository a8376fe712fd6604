"""The Windows build of the packer, run under Wine: the same input must give
the same bytes as the host build, and it must behave the same way."""

import os
import pathlib
import struct
import subprocess
import time
import unittest

import console_events
import onefile_format
from packer_testing import SOURCE_DIR, WINDOWS_BUILD_DIR, PackerTestCase, make_tree, run_packer
from test_roundtrip import sample_files

WINDOWS_PACKER = WINDOWS_BUILD_DIR / "onefile-pack.exe"
WINE = SOURCE_DIR / "scripts" / "wine"
WINE_PROGRAMS = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"


def windows_path(path):
    """Wine shows the Unix root as drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def run_windows_packer(*args, packer=WINDOWS_PACKER):
    return subprocess.run([str(WINE), str(packer), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=600, errors="surrogateescape")


class WindowsPacker(PackerTestCase):
    def setUp(self):
        super().setUp()
        if not WINDOWS_PACKER.is_file():
            self.fail("%s is missing: build the windows tree first (scripts/build)" % WINDOWS_PACKER)
        make_tree(self.tmp / "app", sample_files())
        self.program = self.tmp / "app" / "app.exe"

    def test_same_bytes_as_the_host_packer(self):
        for options in ((), ("--no-checksum", "--level", "9")):
            with self.subTest(options=options):
                host, windows = self.tmp / "host.exe", self.tmp / "windows.exe"
                # An existing output (an empty one, which needs no --force)
                # is replaced, which on Windows needs a rename that
                # overwrites.
                windows.write_bytes(b"")
                self.pack(self.program, host, "-q", *options)
                result = run_windows_packer("-q", "-o", windows_path(windows), "--launcher",
                                            windows_path(self.launcher), *options, windows_path(self.program))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(windows.read_bytes(), host.read_bytes())
                entries = onefile_format.read_payload(windows).entries
                self.assertEqual(entries[0][0], "app.exe")
                self.assertEqual(len(entries), len(sample_files()))
                self.assertEqual(sorted(os.listdir(self.tmp)), ["app", "host.exe", "launcher.exe", "windows.exe"])

    def test_same_identity_as_the_host_packer(self):
        # A real program with icons and a manifest, the launchers of the
        # build tree found by both packers: the PE writer is the same code.
        program = self.tmp / "notepad" / "notepad.exe"
        program.parent.mkdir()
        program.write_bytes(pathlib.Path(WINE_PROGRAMS, "notepad.exe").read_bytes())
        icon = self.tmp / "one.ico"
        image = b"\x89PNG\r\n\x1a\n" + bytes(24)
        icon.write_bytes(struct.pack("<HHHBBBBHHII", 0, 1, 1, 0, 0, 0, 0, 1, 32, len(image), 22) + image)
        host, windows = self.tmp / "host.exe", self.tmp / "windows.exe"
        for options in ((), ("--icon", icon, "--version-string", "Comments=packed", "--version-string",
                             "FileVersion=1.2")):
            with self.subTest(options=options):
                self.assertEqual(run_packer("-q", *options, "-o", host, program).returncode, 0)
                result = run_windows_packer("-q", *(windows_path(o) if o == icon else o for o in options), "-o",
                                            windows_path(windows), windows_path(program))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(windows.read_bytes(), host.read_bytes())

    def test_launcher_found_beside_the_packer(self):
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        packer = bin_dir / "onefile-pack.exe"
        packer.write_bytes(WINDOWS_PACKER.read_bytes())
        (bin_dir / "onefile-launcher-console.exe").write_bytes(self.launcher_image)
        output = self.tmp / "out.exe"
        result = run_windows_packer("-q", "--console", "-o", windows_path(output), windows_path(self.program),
                                    packer=packer)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(onefile_format.sections_without_resources(output.read_bytes()),
                         onefile_format.sections_without_resources(self.launcher_image))

    def test_failures_give_one_line_and_the_same_status(self):
        cases = [
            (["-o", windows_path(self.tmp / "out.exe")], 2, "no program given"),
            (["-o", windows_path(self.tmp / "out.exe"), "--launcher", windows_path(self.launcher),
              windows_path(self.tmp / "app" / "missing.exe")], 1, "does not exist"),
            (["-o", windows_path(self.tmp / "app" / "out.exe"), "--launcher", windows_path(self.launcher),
              windows_path(self.program)], 1, "inside the application folder"),
        ]
        for arguments, status, words in cases:
            with self.subTest(words):
                result = run_windows_packer(*arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr, r"^onefile-pack: [^\n]*%s[^\n]*\n$" % words)
                self.assertFalse((self.tmp / "out.exe").exists())
                self.assertFalse((self.tmp / "app" / "out.exe").exists())

    def test_interrupt_leaves_nothing_behind(self):
        # Ctrl-C as a console delivers it (CTRL_C_EVENT) while the packer
        # writes, slowly on purpose: the temporary file goes, the run ends.
        (self.tmp / "app" / "big.bin").write_bytes(os.urandom(48 << 20))
        output = self.tmp / "out.exe"
        command_line = subprocess.list2cmdline([windows_path(WINDOWS_PACKER), "--level", "19", "--threads", "1",
                                                "--launcher", windows_path(self.launcher), "-o",
                                                windows_path(output), windows_path(self.program)])
        run = console_events.ConsoleRun(str(WINDOWS_PACKER), command_line, timeout=120)
        self.addCleanup(run.cleanup)
        deadline = time.monotonic() + 60
        while not list(self.tmp.glob("out.exe.*")) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(run.interrupt())
        result = run.wait()
        self.assertEqual(result.exit_code, 1, console_events.terminal_text(result.terminal))
        self.assertIn("onefile-pack: interrupted; no output written", console_events.terminal_text(result.terminal))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["app", "launcher.exe"])


if __name__ == "__main__":
    unittest.main()
