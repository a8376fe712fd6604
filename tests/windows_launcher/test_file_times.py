"""Packed files keep their modification times on Windows too: a folder packed
by onefile-pack shows each file's last-write time as it was (to FILETIME's
100 ns), in a fresh tree and in the cache, first and repeat start; the mode
bits are not applied (no read-only attribute). A time out of the format's
range is damage: status 3, nothing run."""

import os
import pathlib
import unittest
import unittest.mock

import onefile_format as fmt
import wine

# name: (mode, modification time in ns since 1970).
TREE = {
    "data\\old.txt": (0o644, 1000000000123456789),
    "read-only.txt": (0o444, 999999999500000000),
    "probe.exe": (0o755, 1100000000000000000),
}
FILETIME_UNIX_EPOCH = 116444736000000000


def setUpModule():
    global PROBE
    PROBE = wine.read_file(wine.PROBE)


def filetime(ns):
    return FILETIME_UNIX_EPOCH + ns // 100


class FileTimes(unittest.TestCase):
    def setUp(self):
        self.scratch = wine.scratch_for(self)
        self.report = pathlib.Path(self.scratch.file("report.txt"))
        source = pathlib.Path(self.scratch.file("app"))
        for name, (mode, time) in TREE.items():
            path = source / name.replace("\\", "/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(PROBE if name == "probe.exe" else name.encode())
            os.chmod(path, mode)
            os.utime(path, ns=(time, time))
        self.source = source

    def reported_times(self, app, windows_env=None):
        self.report.unlink(missing_ok=True)
        actions = " ".join("mtime=%s" % name for name in TREE)
        run = wine.run(app, temp_dir=self.scratch.temp, windows_env=windows_env,
                       env={"ONEFILE_PROBE": "out=%s %s" % (wine.wine_path(str(self.report)), actions)})
        self.assertEqual((run.exit_code, run.stderr), (0, b""))
        return wine.probe_report(str(self.report))

    def assertKept(self, report):
        for name, (_, time) in TREE.items():
            self.assertEqual(int(report["mtime:" + name]), filetime(time), name)
            self.assertEqual(int(report["attributes:" + name], 16) & 1, 0, "read-only attribute on " + name)

    def test_fresh_and_cached_trees_keep_the_times(self):
        fresh = self.scratch.file("fresh.exe")
        cached = self.scratch.file("cached.exe")
        # No clamp: the times as they are.
        with unittest.mock.patch.dict(os.environ):
            os.environ.pop("SOURCE_DATE_EPOCH", None)
            wine.pack(str(self.source / "probe.exe"), fresh)
            wine.pack(str(self.source / "probe.exe"), cached, "--cache")
        with self.subTest(tree="fresh"):
            self.assertKept(self.reported_times(fresh))
            self.assertEqual(wine.onefile_dirs(self.scratch.temp), [])
        cache = pathlib.Path(self.scratch.file("cache"))
        for start in ("first", "repeat"):
            with self.subTest(tree="cached", start=start):
                self.assertKept(self.reported_times(cached, {"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(str(cache))}))

    def test_a_time_out_of_range_is_damage(self):
        region = fmt.options_block((fmt.OPTION_ENTRY_ATTRIBUTES, b"")) + wine.zstd_frame(fmt.build_entry_stream(
            [("probe.exe", PROBE, (0, 0, 0o755)), ("late.txt", b"x", (253402300800, 0, 0o644))]))
        app = self.scratch.file("damaged.exe")
        wine.write_file(app, fmt.write_payload(wine.read_file(wine.LAUNCHER), region, raw=True), executable=True)
        self.report.unlink(missing_ok=True)
        run = wine.run(app, temp_dir=self.scratch.temp,
                       env={"ONEFILE_PROBE": "out=%s" % wine.wine_path(str(self.report))})
        self.assertEqual(run.exit_code, 3)
        self.assertIn(b"Assertion failed: ", run.stderr)
        self.assertFalse(self.report.exists())


if __name__ == "__main__":
    unittest.main()
