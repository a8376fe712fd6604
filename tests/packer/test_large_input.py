"""Inputs large enough for several compression jobs and for the progress
display."""

import os
import pty
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import onefile_format
from packer_testing import PROGRAM_IMAGE, PACKER, PackerTestCase, make_tree

# More than the packer's 16 MiB compression jobs and its 64 MiB threshold
# for showing progress.
SIZE_MIB = 72


class LargeInput(PackerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="onefile-large-")
        rng = random.Random(3)
        # Repeated random blocks: compressible only across long distances.
        blocks = [rng.randbytes(1 << 20) for _ in range(6)]
        make_tree(cls.folder, {"app.exe": PROGRAM_IMAGE, "data/a.bin": b"".join(
            rng.choice(blocks) for _ in range(SIZE_MIB - 8)), "data/b.bin": blocks[0] * 8})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def program(self):
        return os.path.join(self.folder, "app.exe")

    def test_output_does_not_depend_on_the_thread_count(self):
        outputs = []
        for threads in ("1", "2", "5"):
            output = self.tmp / ("out%s.exe" % threads)
            self.pack(self.program(), output, "-q", "--threads", threads)
            outputs.append(output.read_bytes())
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])
        entries = onefile_format.read_payload(outputs[0]).entries
        self.assertEqual([(name, len(data)) for name, data in entries],
                         [("app.exe", len(PROGRAM_IMAGE)), ("data\\a.bin", (SIZE_MIB - 8) << 20), ("data\\b.bin", 8 << 20)])

    def test_interrupt_leaves_nothing_behind(self):
        # Slow levels on purpose, so that the interrupt comes while the
        # packer writes; on one thread and on several, where the compressor's
        # workers still hold jobs when the run ends.
        for options, sig in ((["--level", "19", "--threads", "1"], signal.SIGINT),
                             (["--level", "15", "--threads", "4"], signal.SIGTERM)):
            with self.subTest(options=options, signal=sig.name):
                output = self.tmp / "out.exe"
                process = subprocess.Popen([str(PACKER), "--launcher", str(self.launcher), "-o", str(output),
                                            *options, self.program()],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while not list(self.tmp.glob("out.exe.*")) and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                process.send_signal(sig)
                stdout, stderr = process.communicate(timeout=300)
                self.assertEqual((process.returncode, stdout, stderr),
                                 (1, "", "onefile-pack: interrupted; no output written\n"))
                self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["launcher.exe"])

    def run_on_terminal(self, *options):
        """Runs the packer with standard error on a pseudo-terminal; returns
        what it wrote there."""
        controller, terminal = pty.openpty()
        process = subprocess.Popen([str(PACKER), "--launcher", str(self.launcher), "-o", str(self.tmp / "out.exe"),
                                    *options, self.program()], stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # EIO: the packer closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        os.close(controller)
        self.assertEqual(process.wait(timeout=300), 0, shown)
        return shown.decode()

    def test_progress_on_a_terminal(self):
        shown = self.run_on_terminal()
        self.assertRegex(shown, r"\ronefile-pack: +\d+%%  \d+ of %d MiB" % SIZE_MIB)
        # The terminal turns "\n" into "\r\n". After the last bare "\r",
        # which returns over the wiped progress line, comes the summary.
        summary = shown.replace("\r\n", "\n").rsplit("\r", 1)[1]
        self.assertRegex(summary, r"^onefile-pack: .*: 3 files, \d+ bytes in, \d+ bytes out \(.*\); "
                         r"launcher .*: named with --launcher\n$")
        self.assertEqual(summary.count("\n"), 1)
        self.assertNotIn("MiB", summary)
        self.assertEqual(self.run_on_terminal("--quiet"), "")


if __name__ == "__main__":
    unittest.main()
