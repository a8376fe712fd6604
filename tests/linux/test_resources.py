"""Runs that the machine's resources cut short: a temporary directory out
of space or of inodes (a small tmpfs as TMPDIR), too little address space
for the decoder, a TMPDIR too long for the launcher's paths. Each ends with
one line that says so, and leaves nothing behind."""

import os
import re
import subprocess
import unittest

from linux_launcher import EMULATED, LAUNCHER, PROBE, QEMU_MEMORY, LinuxLauncherTestCase, onefile_dirs, probe_bytes
from mounts import mount_tmpfs, unmount

PAGE = 4096
PART_SIZE = 512 * 1024
PARTS = 6
SMALL_PART_SIZE = 64 * 1024
# The run's tree in the tmpfs, as the messages name it.
TREE = r"/onefile_\d+_\d+/"
NO_SPACE = "No space left on device"


def pages(size):
    return (size + PAGE - 1) // PAGE


class FullTemporaryDirectory(LinuxLauncherTestCase):
    """probe, then data/part1 .. data/part6 of 512 KiB each: the writer
    thread runs, and a failure comes while the main thread waits for a free
    slot of the ring. The small payload (probe and one part of 64 KiB) is
    written by the main thread itself."""

    def mount_tmpfs(self, size, inodes):
        mount_point = self.scratch / "full"
        mount_point.mkdir(exist_ok=True)
        return mount_tmpfs(self, mount_point, "size=%d,nr_inodes=%d,mode=0700" % (size, inodes))

    def cases(self):
        probe_pages = pages(len(probe_bytes()))
        part_pages = pages(PART_SIZE)
        small = SMALL_PART_SIZE
        # Inodes: the tmpfs root, the tree, probe, data, then the parts.
        return [
            # name, parts and their size, size in pages, inodes, message (after "Error, failed to ")
            ("space: first entry", PARTS, PART_SIZE, probe_pages - 1, 64, "write '%sprobe': " + NO_SPACE),
            ("space: middle entry", PARTS, PART_SIZE, probe_pages + 2 * part_pages + part_pages // 2, 64,
             "write '%sdata/part3': " + NO_SPACE),
            ("space: last entry", PARTS, PART_SIZE, probe_pages + (PARTS - 1) * part_pages + 1, 64,
             "write '%sdata/part6': " + NO_SPACE),
            ("space: last entry, main thread", 1, small, probe_pages + pages(small) - 1, 64,
             "write '%sdata/part1': " + NO_SPACE),
            ("inodes: a file", PARTS, PART_SIZE, 4096, 6, "open '%sdata/part3' for writing: " + NO_SPACE),
            ("inodes: a folder", PARTS, PART_SIZE, 4096, 3, "create the directory '%sdata': " + NO_SPACE),
            ("inodes: a folder, main thread", 1, small, 4096, 3, "create the directory '%sdata': " + NO_SPACE),
        ]

    def test_full_disk_ends_with_one_line_and_leaves_it_empty(self):
        for name, parts, part_size, size_pages, inodes, message in self.cases():
            with self.subTest(case=name):
                app = self.write_packed([("probe", probe_bytes())] +
                                        [("data\\part%d" % i, os.urandom(part_size)) for i in range(1, parts + 1)])
                mount_point = self.mount_tmpfs(size_pages * PAGE, inodes)
                empty = os.statvfs(mount_point)
                env = self.environment()
                env["TMPDIR"] = str(mount_point)
                expected = re.compile("Error, failed to %s\\.\n\\Z" % (message % (re.escape(str(mount_point)) + TREE)))
                # Every retry finds the space the last one had.
                for attempt in range(5):
                    result = self.run_app(app, env=env)
                    self.assertEqual((result.returncode, result.stdout), (2, b""), (attempt, result.stderr))
                    self.assertRegex(result.stderr.decode(), expected)
                    self.assertEqual(os.listdir(mount_point), [], attempt)
                    now = os.statvfs(mount_point)
                    self.assertEqual((now.f_bfree, now.f_ffree), (empty.f_bfree, empty.f_ffree), attempt)
                unmount(mount_point)

    def test_enough_space_runs_the_program(self):
        """The same tmpfs sizes are not simply too small for anything: with
        room for the whole tree the program runs and the tree goes."""
        app = self.write_packed([("probe", probe_bytes()), ("data\\part1", os.urandom(SMALL_PART_SIZE))])
        mount_point = self.mount_tmpfs((pages(len(probe_bytes())) + pages(SMALL_PART_SIZE)) * PAGE, 5)
        env = self.environment()
        env["TMPDIR"] = str(mount_point)
        result = self.run_app(app, env=env)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(os.listdir(mount_point), [])


class TooLittle(LinuxLauncherTestCase):
    @unittest.skipIf(EMULATED, QEMU_MEMORY)
    def test_too_little_memory_for_the_decoder(self):
        """A 17 MB payload packed by the packer: its first frame's window is
        16 MiB, which 12 MB of address space cannot hold."""
        if b"__asan_init" in LAUNCHER.read_bytes():
            self.skipTest("the sanitizer's shadow memory needs far more address space than the limit")
        app_dir = self.scratch / "program"
        app_dir.mkdir()
        (app_dir / "probe").write_bytes(probe_bytes())
        (app_dir / "probe").chmod(0o755)
        (app_dir / "blob").write_bytes(os.urandom(17 * 1000 * 1000))
        packed = self.scratch / "app"
        packer = PROBE.parents[2] / "onefile-pack"
        subprocess.run([str(packer), "--quiet", "--launcher", str(LAUNCHER), "-o", str(packed), str(app_dir / "probe")],
                       check=True)
        result = subprocess.run(["sh", "-c", 'ulimit -v 12000 && exec "$0"', str(packed)], env=self.environment(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
        self.assertEqual(result.stderr.decode(), "Error, not enough memory to unpack '%s': Allocation error : not "
                         "enough memory.\n" % packed)
        self.assertEqual(onefile_dirs(self.temp_dir), [])

    def test_temporary_directory_too_long(self):
        app = self.probe_app()
        limit = 4096 - 1 - 64
        for length in (limit, limit + 1, 5000):
            with self.subTest(length=length):
                # A path of that length that exists: TMPDIR itself is fine.
                temp_dir = str(self.temp_dir)
                temp_dir += "/" * (length - len(temp_dir))
                env = self.environment()
                env["TMPDIR"] = temp_dir
                result = self.run_app(app, env=env)
                if length <= limit:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    continue
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (1, b"", "Error, the temporary directory named by TMPDIR is too long: %d bytes, at "
                                  "most %d.\n" % (length, limit)))
                self.assertEqual(onefile_dirs(self.temp_dir), [])


if __name__ == "__main__":
    unittest.main()
