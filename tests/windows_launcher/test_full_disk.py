"""A temporary folder that cannot take the tree, under Wine: a small tmpfs
as TMP and TEMP (given through the runner, so that the prefix's own Temp
folder, which other tests use at the same time, stays as it is) out of
space or of inodes, and a temporary folder that does not exist. Each ends
with one line that names the entry and the reason, status 2; a full disk
leaves nothing behind."""

import os
import re
import unittest

import onefile_format as fmt
import wine
from extraction_fixtures import temp_path_text
from mounts import mount_tmpfs, unmount

ERROR_DISK_FULL = 112
PAGE = 4096
PART_SIZE = 256 * 1024
MANY_SIZE = 64 * 1024


def setUpModule():
    global LAUNCHER, PROBE
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    PROBE = wine.read_file(wine.PROBE)


def pages(size):
    return (size + PAGE - 1) // PAGE


def reason(code):
    """The system's text as the launcher ends its line with it."""
    return wine.system_error_text(code).rstrip(b"\r\n .") + b"."


class FullTemporaryFolder(unittest.TestCase):
    def setUp(self):
        self.scratch = wine.scratch_for(self)

    def mount_tmpfs(self, size, inodes):
        mount_point = self.scratch.file("full")
        os.makedirs(mount_point, exist_ok=True)
        return mount_tmpfs(self, mount_point, "size=%d,nr_inodes=%d" % (size, inodes))

    def test_full_disk_ends_with_one_line_and_leaves_it_empty(self):
        probe_pages = pages(len(PROBE))
        parts = [("probe.exe", PROBE)] + [("data\\part%d" % i, os.urandom(PART_SIZE)) for i in (1, 2, 3)]
        # Enough files for the writer thread (from the eighth entry on): the
        # write that fills the disk is then the thread's, while the main
        # thread goes on creating the files after it; a full open is the
        # main thread's, with files before it still being written.
        many = [("probe.exe", PROBE)] + [("data\\file%02d" % i, os.urandom(MANY_SIZE)) for i in range(40)]
        cases = [
            # name, entries, size in pages, inodes, action, entry
            # Inodes: the tmpfs root, the tree, probe.exe, data, then the files.
            ("space: first entry", parts, probe_pages - 1, 64, "write '%s'", "probe.exe"),
            ("space: middle entry", parts, probe_pages + pages(PART_SIZE) + pages(PART_SIZE) // 2, 64, "write '%s'",
             "data\\part2"),
            ("inodes: a file", parts, 4096, 5, "open '%s' for writing", "data\\part2"),
            ("inodes: its folder", parts, 4096, 3, "open '%s' for writing", "data\\part1"),
            ("inodes: the extraction directory", parts, 4096, 1, "open '%s' for writing", "probe.exe"),
            ("space: writer thread", many, probe_pages + 20 * pages(MANY_SIZE) + pages(MANY_SIZE) // 2, 128,
             "write '%s'", "data\\file20"),
            ("inodes: writer thread", many, 4096, 4 + 20, "open '%s' for writing", "data\\file20"),
        ]
        exes = {len(entries): wine.write_file(self.scratch.file("app%d.exe" % len(entries)),
                                              fmt.write_payload(LAUNCHER, fmt.build_entry_stream(entries)),
                                              executable=True)
                for entries in (parts, many)}
        for name, entries, size_pages, inodes, action, entry in cases:
            with self.subTest(case=name):
                temp = self.mount_tmpfs(size_pages * PAGE, inodes)
                empty = os.statvfs(temp)
                path = re.escape(temp_path_text(temp).encode()) + rb"\\onefile_\d+_\d+\\" + re.escape(entry.encode())
                expected = re.compile(rb"\AError, failed to " + re.escape(action.encode()).replace(b"%s", path) +
                                      rb": " + re.escape(reason(ERROR_DISK_FULL)) + rb"\r\n\Z")
                for attempt in range(5):
                    run = wine.run(exes[len(entries)], temp_dir=temp)
                    self.assertEqual((run.exit_code, run.stdout), (2, b""), (attempt, run.stderr))
                    self.assertRegex(run.stderr, expected)
                    self.assertEqual(os.listdir(temp), [], attempt)
                    now = os.statvfs(temp)
                    self.assertEqual((now.f_bfree, now.f_ffree), (empty.f_bfree, empty.f_ffree), attempt)
                unmount(temp)

    def test_missing_temporary_folder_is_named(self):
        missing = self.scratch.file("no such folder")
        exe = wine.write_file(self.scratch.file("app.exe"),
                              fmt.write_payload(LAUNCHER, fmt.build_entry_stream([("probe.exe", PROBE)])),
                              executable=True)
        run = wine.run(exe, temp_dir=missing)
        self.assertEqual((run.exit_code, run.stdout), (2, b""), run.stderr)
        self.assertRegex(run.stderr, re.compile(
            rb"\AError, failed to open '" + re.escape(temp_path_text(missing).encode()) +
            rb"\\onefile_\d+_\d+\\probe\.exe' for writing: the temporary folder '" +
            re.escape(wine.wine_path(missing).encode()) + rb"' does not exist\.\r\n\Z"))
        self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    unittest.main()
