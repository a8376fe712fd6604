"""Files keep their modification times and modes: a tree packed by the real
packer and run by the launcher shows each file's time and mode as they
were, in a fresh tree and in the cache (first and repeat start); a damaged
attribute ends the run as damage. Debian's python3.11 with its standard
library, packed with --cache, writes no bytecode at a repeat start and is
not unpacked again."""

import os
import pathlib
import shutil
import subprocess

import onefile_format
from linux_launcher import EMULATED, HOST_BUILD_DIR, LAUNCHER, PROBE, LinuxLauncherTestCase, probe_bytes, read_report

PACKER = HOST_BUILD_DIR / "onefile-pack"

# name: (mode, modification time in ns): 2001-09-09 with and without
# nanoseconds, a read-only file, a private one, a time before 1970.
TREE = {
    "data/plain.txt": (0o644, 1000000000123456789),
    "bin/helper": (0o755, 1000000000000000000),
    "read-only.txt": (0o444, 999999999500000000),
    "private.key": (0o600, 1234567890000000001),
    "old.txt": (0o640, -86400 * 10**9 + 7),
}


def stats_of(report):
    """{relative path: (mode, ns)} from the probe's stat lines."""
    stats = {}
    for line in read_report(report).get("stat", []):
        name, mode, seconds, nanoseconds = line.decode().rsplit(" ", 3)
        stats[name] = (int(mode, 8), int(seconds) * 10**9 + int(nanoseconds))
    return stats


def tree_state(folder):
    """{relative path: (mode, mtime ns, size, inode)} of every file below folder."""
    state = {}
    for path in pathlib.Path(folder).rglob("*"):
        info = path.lstat()
        state[str(path.relative_to(folder))] = (info.st_mode & 0o7777, info.st_mtime_ns, info.st_size, info.st_ino)
    return state


class Attributes(LinuxLauncherTestCase):
    def make_tree(self):
        tree = self.scratch / "tree"
        tree.mkdir()
        shutil.copy2(PROBE, tree / "probe")
        os.chmod(tree / "probe", 0o750)
        for name, (mode, time) in TREE.items():
            path = tree / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(name.encode())
            os.chmod(path, mode)
            os.utime(path, ns=(time, time))
        os.utime(tree / "probe", ns=(1100000000 * 10**9, 1100000000 * 10**9))
        return tree

    def pack(self, tree, *options):
        output = self.scratch / "app"
        env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
        result = subprocess.run([PACKER, "-q", "--launcher", LAUNCHER, "-o", output, *options, tree / "probe"],
                                capture_output=True, env=env)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return output

    def assertKept(self, stats):
        # Times in 100-ns steps, as both systems can set them.
        for name, (mode, time) in TREE.items():
            self.assertEqual(stats[name], (mode, time - time % 100), name)
        self.assertEqual(stats["probe"], (0o750, 1100000000 * 10**9))
        # Folders are not in the payload: the launcher makes them, private.
        self.assertEqual(stats["data"][0], 0o700)

    def test_a_fresh_tree_shows_the_packed_times_and_modes(self):
        app = self.pack(self.make_tree())
        result = self.run_app(app, env=self.environment(stat=1))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertKept(stats_of(self.report))
        # The read-only file did not stop the removal.
        self.assertNoTree()

    def test_a_cached_tree_keeps_them_and_is_reused(self):
        app = self.pack(self.make_tree(), "--cache")
        env = self.environment(stat=1)
        cache = self.scratch / "cache"
        env["ZALTEN_ONEFILE_CACHE_DIR"] = str(cache)
        states = []
        for start in ("first", "repeat"):
            with self.subTest(start=start):
                result = self.run_app(app, env=env)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertKept(stats_of(self.report))
                (entry,) = [path for path in cache.iterdir() if not path.name.startswith(".")]
                states.append(tree_state(entry))
        # Not unpacked again: every file, the manifest included, is the one
        # the first start made.
        self.assertEqual(states[0], states[1])

    def test_out_of_range_attributes_are_damage(self):
        attributes = onefile_format.options_block((onefile_format.OPTION_ENTRY_ATTRIBUTES, b""))
        cases = {
            "set-user-ID": (0, 0, 0o4755),
            "set-group-ID": (0, 0, 0o2755),
            "sticky": (0, 0, 0o1755),
            "a mode beyond 07777": (0, 0, 0o10644),
            "a second before 1601": (-11644473601, 0, 0o644),
            "a second after 9999": (253402300800, 0, 0o644),
            "a billion nanoseconds": (0, 1000000000, 0o644),
        }
        for case, fields in cases.items():
            with self.subTest(case=case):
                stream = onefile_format.build_entry_stream([("probe", probe_bytes(), (0, 0, 0o755)),
                                                            ("data.txt", b"x", fields)])
                app = self.write_packed(attributes + onefile_format.zstd_frame(stream, checksum=True), raw=True)
                result = self.run_app(app, env=self.environment())
                self.assertEqual(result.returncode, 3)
                self.assertEqual(result.stderr.decode(), "Error, the packed data of '%s' is damaged: a file's time "
                                 "or mode is out of the format's range; the file is incomplete or was altered.\n" % app)
                self.assertFalse(self.report.exists())
                self.assertNoTree()

    def test_the_attributes_record_is_empty_and_comes_once(self):
        stream = onefile_format.build_entry_stream([("probe", probe_bytes(), (0, 0, 0o755))])
        for case, records in {"a value": [(onefile_format.OPTION_ENTRY_ATTRIBUTES, b"\0")],
                              "twice": [(onefile_format.OPTION_ENTRY_ATTRIBUTES, b"")] * 2}.items():
            with self.subTest(case=case):
                app = self.write_packed(onefile_format.options_block(*records) + onefile_format.zstd_frame(stream),
                                        raw=True)
                result = self.run_app(app, env=self.environment())
                self.assertEqual(result.returncode, 3)
                self.assertIn(b"its options block breaks the format's rules", result.stderr)

    def test_without_the_record_every_file_is_0700_as_before(self):
        app = self.write_packed([("probe", probe_bytes()), ("data.txt", b"x")])
        result = self.run_app(app, env=self.environment(stat=1))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        stats = stats_of(self.report)
        self.assertEqual((stats["probe"][0], stats["data.txt"][0]), (0o700, 0o700))


class PythonStandardLibrary(LinuxLauncherTestCase):
    """Debian's python3.11 and its standard library, whose shipped .pyc
    files hold their sources' times: kept, a repeat start from the cache
    finds every one valid and rewrites none."""

    def test_a_repeat_start_from_the_cache_writes_nothing(self):
        if EMULATED:
            self.skipTest("Debian's python3.11 on this machine is an x86-64 program, which the arm64 launcher does "
                          "not carry")
        python = pathlib.Path("/usr/bin/python3.11")
        library = pathlib.Path("/usr/lib/python3.11")
        if not python.is_file() or not (library / "__pycache__").is_dir():
            self.fail("Debian's python3.11 with its compiled standard library is missing (scripts/setup)")
        tree = self.scratch / "py"
        (tree / "bin").mkdir(parents=True)
        shutil.copy2(python, tree / "bin" / "python3.11")
        # copy2 keeps the times. Links are copied as what they name, as the
        # packer would follow those that leave the tree; the library's
        # links to Debian's shared library dangle without it.
        shutil.copytree(library, tree / "lib" / "python3.11", ignore_dangling_symlinks=True,
                        ignore=shutil.ignore_patterns("dist-packages", "site-packages", "test"))
        output = self.scratch / "python"
        env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
        packing = subprocess.run([PACKER, "-q", "--launcher", LAUNCHER, "--cache", "-o", output, "--root", tree,
                                  # Its argv[0] is the packed file's: told where its home is.
                                  "--env", "PYTHONHOME={dir}",
                                  tree / "bin" / "python3.11"], capture_output=True, env=env)
        self.assertEqual((packing.returncode, packing.stderr), (0, b""))

        env = dict(os.environ, TMPDIR=str(self.temp_dir), ZALTEN_ONEFILE_CACHE_DIR=str(self.scratch / "cache"))
        # A user's shell does not have it; this machine's environment does.
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        code = "import json, email.message, http.client, argparse, decimal, sys; print(sys.prefix)"
        states = []
        for start in ("first", "repeat"):
            with self.subTest(start=start):
                result = subprocess.run([output, "-c", code], capture_output=True, env=env, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                entry = pathlib.Path(result.stdout.decode().strip())
                self.assertEqual(entry.parent, self.scratch / "cache")
                states.append(tree_state(entry))
        # The first start found every .pyc it imported valid: none written
        # beside the packed ones, none rewritten, and the repeat start
        # unpacked nothing.
        payload = onefile_format.read_payload(output)
        packed_times = {name.replace("\\", "/"): seconds * 10**9 + nanoseconds
                        for (name, _), (seconds, nanoseconds, _) in zip(payload.entries, payload.attributes)}
        written = {name for name, state in states[0].items()
                   if name.endswith(".pyc") and packed_times.get(name) != state[1]}
        self.assertEqual(written, set())
        self.assertEqual(states[0], states[1])


if __name__ == "__main__":
    import unittest
    unittest.main()
