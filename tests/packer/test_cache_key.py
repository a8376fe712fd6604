"""--cache: the key record in the options block (kind 0x0004, 16 lowercase
hex digits), the same for the same payload however it is packed and
different for any other file, option or compression; the PE checksum still
right once the key is written in place; refused for a launcher that does not
read the cache key; and a Linux packed file, and a Windows one under Wine,
that the second start runs from the cache."""

import os
import subprocess

import onefile_format
from packer_testing import HOST_BUILD_DIR, PROGRAM_IMAGE, WINDOWS_BUILD_DIR, PackerTestCase, make_tree

CACHE_KEY = 0x0004
LINUX_LAUNCHER = HOST_BUILD_DIR / "onefile-launcher"
LINUX_PROBE = HOST_BUILD_DIR / "tests" / "linux" / "onefile-linux-probe"
WINDOWS_LAUNCHER = WINDOWS_BUILD_DIR / "onefile-launcher.exe"


class CacheKey(PackerTestCase):
    def setUp(self):
        super().setUp()
        if not LINUX_LAUNCHER.is_file():
            self.fail("%s is missing: build the host tree first (scripts/build)" % LINUX_LAUNCHER)
        make_tree(self.tmp / "app", {"probe": LINUX_PROBE.read_bytes(), "data/a.txt": b"a" * 5000})

    def key_of(self, *options, files=None, name="out"):
        if files:
            make_tree(self.tmp / "app", files)
        output = self.tmp / name
        self.pack(self.tmp / "app" / "probe", output, "-q", "--cache", *options, launcher=LINUX_LAUNCHER)
        payload = onefile_format.read_payload(output)
        keys = [value for kind, value in payload.options if kind == CACHE_KEY]
        self.assertEqual(len(keys), 1)
        self.assertRegex(keys[0].decode(), r"^[0-9a-f]{16}$")
        return keys[0], output.read_bytes()

    def test_the_same_payload_gets_the_same_key_and_any_other_another(self):
        key, data = self.key_of("--threads", "1")
        again, data_again = self.key_of("--threads", "4", name="again")
        self.assertEqual((again, data_again), (key, data))
        others = {
            "level": self.key_of("--level", "3", name="level")[0],
            "no checksum": self.key_of("--no-checksum", name="unchecked")[0],
            "format record": self.key_of("--format-record", name="record")[0],
            "one byte more": self.key_of(files={"data/a.txt": b"a" * 5001}, name="more")[0],
        }
        self.assertEqual(len(set(others.values()) | {key}), len(others) + 1, others)

    def test_without_cache_the_output_has_no_key(self):
        output = self.tmp / "plain"
        self.pack(self.tmp / "app" / "probe", output, "-q", launcher=LINUX_LAUNCHER)
        # The block holds only the files' times and modes.
        self.assertEqual(onefile_format.read_payload(output).options, [(onefile_format.OPTION_ENTRY_ATTRIBUTES, b"")])

    def test_a_launcher_that_does_not_read_the_key_is_refused(self):
        make_tree(self.tmp / "win", {"app.exe": PROGRAM_IMAGE})
        output = self.tmp / "out.exe"
        result = self.pack(self.tmp / "win" / "app.exe", output, "--cache", expect_status=1)
        self.assertEqual(result.stderr, "onefile-pack: the launcher '%s' reads payload options up to level 0, but "
                                        "--cache needs level 3; use a launcher of this build\n" % self.launcher)
        self.assertFalse(output.exists())

    def test_the_pe_checksum_counts_the_key_written_in_place(self):
        if not WINDOWS_LAUNCHER.is_file():
            self.fail("%s is missing: build the Windows tree first (scripts/build)" % WINDOWS_LAUNCHER)
        import pefile
        self.assertEqual(WINDOWS_LAUNCHER.read_bytes().count(b"ZALTEN_ONEFILE_OPTIONS_LEVEL=6\0"), 1)
        make_tree(self.tmp / "win", {"app.exe": PROGRAM_IMAGE, "b.txt": b"b" * 3000})
        output = self.tmp / "out.exe"
        self.pack(self.tmp / "win" / "app.exe", output, "-q", "--cache", launcher=WINDOWS_LAUNCHER)
        self.assertEqual(onefile_format.read_payload(output).options[0][0], CACHE_KEY)
        image = pefile.PE(str(output), fast_load=True)
        self.assertEqual(image.OPTIONAL_HEADER.CheckSum, image.generate_checksum())

    def test_a_linux_packed_file_runs_from_the_cache_at_the_second_start(self):
        _, data = self.key_of()
        packed = self.tmp / "out"
        packed.chmod(0o755)
        cache = self.tmp / "cache"
        env = dict(os.environ, TMPDIR=str(self.tmp), ZALTEN_ONEFILE_CACHE_DIR=str(cache),
                   ONEFILE_PROBE_REPORT=str(self.tmp / "report"))
        for _ in range(2):
            run = subprocess.run([str(packed)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
        entries = [name for name in os.listdir(cache) if not name.startswith(".")]
        self.assertEqual(len(entries), 1)
        self.assertRegex(entries[0], r"^out-[0-9a-f]{16}$")
        self.assertEqual(sorted(os.listdir(cache / entries[0] / "data")), ["a.txt"])

    def test_a_windows_packed_file_runs_from_the_cache_under_wine(self):
        import wine
        if not WINDOWS_LAUNCHER.is_file():
            self.fail("%s is missing: build the Windows tree first (scripts/build)" % WINDOWS_LAUNCHER)
        make_tree(self.tmp / "win", {"probe.exe": wine.read_file(wine.PROBE), "data/b.txt": b"b" * 3000})
        packed = self.tmp / "tool.exe"
        self.pack(self.tmp / "win" / "probe.exe", packed, "-q", "--cache", launcher=WINDOWS_LAUNCHER)
        keys = [value for kind, value in onefile_format.read_payload(packed).options if kind == CACHE_KEY]
        self.assertEqual(len(keys), 1)
        cache, temp, report = self.tmp / "cache", self.tmp / "temp", self.tmp / "report.txt"
        temp.mkdir()
        entry = cache / ("tool.exe-" + keys[0].decode())
        for start in ("first", "second"):
            with self.subTest(start=start):
                report.unlink(missing_ok=True)
                probe = {"ONEFILE_PROBE": "out=%s exe" % wine.wine_path(report)}
                run = wine.run(str(packed), temp_dir=str(temp), env=probe,
                               windows_env={"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(cache)})
                self.assertEqual((run.exit_code, run.stderr), (0, b""))
                ran_from = os.path.dirname(wine.linux_path(wine.probe_report(str(report))["exe"]))
                self.assertEqual(ran_from, str(entry))
        self.assertEqual((entry / "data" / "b.txt").read_bytes(), b"b" * 3000)
        self.assertEqual(os.listdir(temp), [])
