"""--verify and --extract against the launchers themselves, on the same
files: a zeroed block at every position of a payload and every cut-off
length are refused by --verify exactly when the Linux launcher refuses them,
for the same reason; crafted hostile payloads end --extract as they end the
launcher, with nothing written outside the folder; and the tree --extract
writes is the tree the launcher unpacks (links and modes included), natively
for Linux and under Wine for Windows."""

import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import onefile_format as fmt
import wine
from linux_launcher import LAUNCHER
from packer_testing import PACKER, WINDOWS_BUILD_DIR, make_tree, run_packer
from test_inspect import tree_of

# Modes and times for a packed tree's files, by path: before 1970 too, and
# nanoseconds in FILETIME's 100-ns steps and not (the packer rounds down).
STAMPS = {
    "run": (0o755, 1_000_000_000, 123_456_700),
    "data/blob": (0o644, 1_600_000_000, 999_999_900),
    "data/text": (0o444, -1_234_567_890, 987_654_300),
    "data/secret": (0o600, 0, 1),
    "data/empty": (0o600, -1, 500_000_000),
}


def stamp(tree, stamps):
    for name, (mode, seconds, nanoseconds) in stamps.items():
        path = tree / name
        os.utime(path, ns=(seconds * 10**9 + nanoseconds,) * 2)
        path.chmod(mode)

# The program copies the tree it was unpacked into, as the launcher made it.
COPIER = b"#!/bin/sh\ncp -a \"$ZALTEN_ONEFILE_DIRECTORY\" \"$ONEFILE_TEST_COPY\"\n"
REASON = re.compile(r"(damaged: .*?); the file|(whose name .*?)\.?\n|(holds no program to run)|(option 0x[0-9a-f]{4})|"
                    r"(failed to (?:open|create the link) )'[^']*?([^/']*)'[^:\n]*[:.]\s*(.*?)\.?\n")


def reason_of(text):
    """What a launcher's or the packer's message says is wrong, without the
    file names and the wording around it."""
    found = REASON.search(text)
    return found and tuple(part for part in found.groups() if part) 


class AgainstTheLauncher(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="onefile-inspect-test-")
        self.addCleanup(scratch.cleanup)
        self.tmp = pathlib.Path(scratch.name)

    def launch(self, packed, copy=None):
        temp = self.tmp / "tmp"
        temp.mkdir(exist_ok=True)
        env = dict(os.environ, TMPDIR=str(temp), ONEFILE_TEST_COPY=str(copy or self.tmp / "copy"))
        result = subprocess.run([str(packed)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                errors="surrogateescape", timeout=60)
        # A file that cannot be created leaves the launcher's tree as far as
        # it was filled (its README says so): not what is compared here.
        shutil.rmtree(temp)
        return result

    def verify(self, packed):
        return run_packer("--verify", packed)

    def packed_tree(self, data_size, stamps=None):
        tree = self.tmp / ("tree-%d" % data_size)
        make_tree(tree, {"run": COPIER, "data/blob": os.urandom(data_size), "data/text": b"text " * 500,
                         "data/secret": b"s", "data/empty": b""})
        os.symlink("data/blob", tree / "blob")
        if stamps:
            stamp(tree, stamps)
        out = self.tmp / "app"
        result = run_packer("-q", "-o", out, "--launcher", LAUNCHER, "--arg", "{dir}", "--env", "A=B", tree / "run")
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def compare_damage(self, packed, damaged_bytes, case):
        damaged = self.tmp / "damaged"
        damaged.write_bytes(damaged_bytes)
        damaged.chmod(0o755)
        launched = self.launch(damaged)
        shutil.rmtree(self.tmp / "copy", ignore_errors=True)
        verified = self.verify(damaged)
        self.assertEqual(verified.returncode, launched.returncode, (case, launched.stderr, verified.stderr))
        if launched.returncode == 3:
            self.assertEqual(reason_of(verified.stderr), reason_of(launched.stderr), case)
            self.assertIsNotNone(reason_of(launched.stderr), launched.stderr)
        return launched.returncode

    def test_zeroed_blocks_at_every_position(self):
        for data_size, block in ((1500, 16), (200_000, 1024)):
            packed = self.packed_tree(data_size)
            data = packed.read_bytes()
            payload = fmt.read_payload(packed)
            refused = 0
            for offset in range(payload.start, len(data), block):
                damaged = bytearray(data)
                damaged[offset:offset + block] = bytes(len(damaged[offset:offset + block]))
                if damaged == data:
                    continue
                with self.subTest(data_size=data_size, offset=offset):
                    refused += self.compare_damage(packed, bytes(damaged), offset) == 3
            self.assertGreater(refused, 0)

    def test_every_cut_off_length(self):
        packed = self.packed_tree(1500)
        data = packed.read_bytes()
        start = fmt.read_payload(packed).start
        # Cut to its launcher image alone, the file is a bare launcher: not
        # a packed file at all (status 1), where the launcher says damaged.
        for length in list(range(start + 1, len(data) - 64, 37)) + list(range(len(data) - 64, len(data))):
            with self.subTest(length=length):
                self.assertEqual(self.compare_damage(packed, data[:length], length), 3)

    def test_undamaged_file_verifies_and_extracts_as_the_launcher_unpacks(self):
        # The program's copy of its tree (cp -a) keeps the modes and times
        # the launcher gave it.
        packed = self.packed_tree(200_000, STAMPS)
        self.assertEqual(self.verify(packed).returncode, 0)
        self.assertEqual(self.launch(packed).returncode, 0)
        extracted = run_packer("--extract", packed, self.tmp / "out")
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        unpacked = tree_of(self.tmp / "copy", times=True)
        self.assertEqual(tree_of(self.tmp / "out", times=True), unpacked)
        self.assertEqual({p: (v[2], v[3]) for p, v in unpacked.items() if v[0] == "file"},
                         {p: (mode, seconds * 10**9 + ns - ns % 100) for p, (mode, seconds, ns) in STAMPS.items()})

    def test_stored_attributes_the_packer_would_not_write(self):
        # Nanoseconds off FILETIME's steps, the format's first and last
        # second, a program without its owner's write bit: the Linux
        # launcher applies them as stored, and so does --extract.
        entries = [("run", COPIER, (-11_644_473_600, 123_456_789, 0o500)),
                   ("a\\b", b"b", (253_402_300_799, 999_999_999, 0o404)),
                   ("c", b"", (5, 1, 0o777))]
        path = self.hostile_file(entries, [(fmt.OPTION_ENTRY_ATTRIBUTES, b"")])
        self.assertEqual(self.launch(path).returncode, 0)
        self.assertEqual(run_packer("--extract", path, self.tmp / "out").returncode, 0)
        unpacked = tree_of(self.tmp / "copy", times=True)
        self.assertEqual(tree_of(self.tmp / "out", times=True), unpacked)
        # The file system may clamp the first and last second (ext4 keeps
        # 1901 to 2446); the two trees agree all the same.
        self.assertEqual({p: v[2] for p, v in unpacked.items() if v[0] == "file"},
                         {"run": 0o500, "a/b": 0o404, "c": 0o777})
        self.assertEqual(unpacked["c"][3], 5 * 10**9 + 1)

    def test_a_payload_of_several_frames(self):
        stream = fmt.build_entry_stream([("run", COPIER), ("a\\b", os.urandom(5000)), ("c", b"c" * 9000)])
        cut = len(stream) // 2
        region = fmt.zstd_frame(stream[:cut], checksum=True) + fmt.zstd_frame(stream[cut:], checksum=False)
        path = self.tmp / "app"
        path.write_bytes(fmt.write_payload(LAUNCHER.read_bytes(), region, raw=True))
        path.chmod(0o755)
        self.assertEqual(self.launch(path).returncode, 0)
        info = run_packer("--info", "--json", path)
        self.assertEqual(info.returncode, 0, info.stderr)
        facts = json.loads(info.stdout)
        self.assertEqual([(f["checksum"], f["window"]) for f in facts["frames"]], [(True, 1 << 27), (False, 1 << 27)])
        self.assertFalse(facts["checksum"])
        self.assertFalse(facts["entry_attributes"])
        # Packed without attributes: no mode or time to show.
        listed = run_packer("--list", "--json", path)
        self.assertEqual({(e["mode"], e["mtime"], e["mtime_seconds"], e["mtime_nanoseconds"])
                          for e in json.loads(listed.stdout)["entries"]}, {(None,) * 4})
        self.assertRegex(run_packer("--list", path).stdout, r"\Afile +%d  -     -  {30}run\n" % len(COPIER))
        self.assertEqual(sum(f["size"] for f in facts["frames"]), len(region))
        self.assertEqual(run_packer("--verify", path).returncode, 0)
        self.assertEqual(run_packer("--extract", path, self.tmp / "out").returncode, 0)
        self.assertEqual(tree_of(self.tmp / "out"), tree_of(self.tmp / "copy"))

    def hostile_cases(self):
        run = ("run", COPIER)
        too_long = "a" * 1024
        surrogate = "x".encode("utf-16-le") + b"\x00\xd8"
        links = fmt.OPTION_LINKS
        return [
            ("parent name", [run, ("..\\x", b"x")], []),
            ("parent inside a name", [run, ("a/../../x", b"x")], []),
            ("absolute name", [run, ("/abs-x", b"x")], []),
            ("absolute with backslash", [run, ("\\abs-y", b"x")], []),
            ("program leaves", [("..\\run", COPIER)], []),
            ("unpaired surrogate", [run, (surrogate, b"x")], []),
            ("name too long", [run, (too_long, b"x")], []),
            ("link then a file under it", [run, ("d\\x", b"x")], [(links, fmt.links_value([("d", "sub")]))]),
            ("link through a link", [run, ("sub\\f", b"f")],
             [(links, fmt.links_value([("l", "sub"), ("l/x", "f")]))]),
            ("links that resolve outside through links", [run, ("d\\f", b"f")],
             [(links, fmt.links_value([("d/up", ".."), ("esc", "d/up/..")]))]),
            ("link leaving", [run], [(links, fmt.links_value([("x", "../..")]))]),
            ("duplicate names", [run, ("a", b"first"), ("b\\c", b"c"), ("a", b"second")], []),
            ("a file, then a folder of its name", [run, ("a", b"1"), ("a\\b", b"2")], []),
            ("a folder, then a file of its name", [run, ("a\\b", b"1"), ("a", b"2")], []),
            ("no entry", [], []),
            ("unknown critical option", [run], [(0x0077, b"x")]),
        ]

    def hostile_file(self, entries, records, trailing=b"", frames=1, end_marker=True):
        stream = fmt.build_entry_stream(entries, end_marker=end_marker) + trailing
        if frames > 1:
            region = fmt.table_region(stream, frames, *records)
        else:
            region = (fmt.options_block(*records) if records else b"") + fmt.zstd_frame(stream, checksum=True)
        path = self.tmp / "app"
        path.write_bytes(fmt.write_payload(LAUNCHER.read_bytes(), region, raw=True))
        path.chmod(0o755)
        return path

    def check_hostile(self, case, path):
        for name in ("copy", "out"):
            shutil.rmtree(self.tmp / name, ignore_errors=True)
        before = sorted(os.listdir(self.tmp))
        launched = self.launch(path)
        target = self.tmp / "out" / "d" / "e"
        target.parent.mkdir(parents=True)
        extracted = run_packer("--extract", path, target)
        status = {0: 0, 2: 1, 3: 3}.get(launched.returncode)
        self.assertEqual(extracted.returncode, status, (case, launched.stderr, extracted.stderr))
        if status == 0:
            self.assertEqual(tree_of(target), tree_of(self.tmp / "copy"), case)
        else:
            self.assertEqual(reason_of(extracted.stderr), reason_of(launched.stderr), case)
            self.assertIsNotNone(reason_of(extracted.stderr), extracted.stderr)
            self.assertFalse(target.exists(), "a refused payload left its tree")
        self.assertEqual(os.listdir(self.tmp / "out" / "d"), ["e"] if status == 0 else [])
        self.assertEqual(sorted(set(os.listdir(self.tmp)) - {"copy", "out"}), before)
        for outside in ("/abs-x", "/abs-y", str(self.tmp / "out" / "x"), str(self.tmp / "x")):
            self.assertFalse(os.path.lexists(outside), outside)

    def test_hostile_payloads_leave_nothing_outside_and_end_as_the_launcher_ends(self):
        for case, entries, records in self.hostile_cases():
            with self.subTest(case):
                self.check_hostile(case, self.hostile_file(entries, records))
        damaged_block = fmt.options_block((fmt.OPTION_ARGUMENT, b"x"), signature=b"ZOPX")
        for case, path in [("trailing content", self.hostile_file([("run", COPIER)], [], trailing=b"more")),
                           ("damaged options block", self.hostile_file([("run", COPIER)], [])),
                           ]:
            if case == "damaged options block":
                data = path.read_bytes()
                start = fmt.read_payload(path).start + 3
                path.write_bytes(fmt.write_payload(LAUNCHER.read_bytes(), damaged_block + data[start:-8].rstrip(
                    b"\0"), raw=True))
            with self.subTest(case):
                self.check_hostile(case, path)


    def test_hostile_payloads_in_a_table_of_frames(self):
        # Refused with frames decoded ahead on threads, which the packer
        # stops before it reports: it ends as the launcher does all the same.
        for case, entries, records in self.hostile_cases():
            if len(fmt.build_entry_stream(entries)) >= 3:
                with self.subTest(case):
                    self.check_hostile(case, self.hostile_file(entries, records, frames=3))
        # Frames whole and as their table says that end before the entry
        # stream does.
        with self.subTest("no end marker"):
            self.check_hostile("no end marker", self.hostile_file([("run", COPIER), ("a", b"a" * 100)], [], frames=3,
                                                                  end_marker=False))


class AgainstTheWindowsLauncher(unittest.TestCase):
    """The Windows launcher's tree, kept in its cache (ZALTEN_ONEFILE_CACHE_DIR),
    against what --extract writes for the same file, by either packer."""

    def test_extract_gives_the_cached_tree(self):
        scratch = wine.scratch_for(self)
        tree = pathlib.Path(scratch.file("tree"))
        make_tree(tree, {"probe.exe": pathlib.Path(wine.PROBE).read_bytes(), "lib\\x.dll".replace("\\", "/"): b"d",
                         "caf\u00e9/na\u00efve.txt": b"n" * 70_000, "deep/a/b/c/empty": b""})
        stamp(tree, {"lib/x.dll": (0o444, 1_000_000_000, 123_456_700), "deep/a/b/c/empty": (0o600, -1, 999_999_900),
                     "caf\u00e9/na\u00efve.txt": (0o644, -1_234_567_890, 100)})
        packed = pathlib.Path(scratch.file("app.exe"))
        result = run_packer("-q", "--cache", "-o", packed, tree / "probe.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_cached_tree(scratch, packed)

    def test_extract_gives_the_cached_tree_of_times_off_filetime_steps(self):
        # Nanoseconds that the packer never writes: the Windows launcher
        # rounds them down to 100 ns, and so does --extract, on either host.
        scratch = wine.scratch_for(self)
        entries = [("probe.exe", pathlib.Path(wine.PROBE).read_bytes(), (1_000_000_000, 123_456_789, 0)),
                   ("d\\f", b"f", (-5, 999_999_999, 0o777))]
        records = [(fmt.OPTION_ENTRY_ATTRIBUTES, b""), (0x0004, b"0123456789abcdef")]
        region = fmt.options_block(*records) + fmt.zstd_frame(fmt.build_entry_stream(entries), checksum=True)
        packed = pathlib.Path(scratch.file("app.exe"))
        launcher = (WINDOWS_BUILD_DIR / "onefile-launcher-console.exe").read_bytes()
        packed.write_bytes(fmt.write_payload(launcher, region, raw=True))
        unpacked = self.check_cached_tree(scratch, packed)
        self.assertEqual({p: v[3] for p, v in unpacked.items()},
                         {"probe.exe": 1_000_000_000_123_456_700, "d/f": -5 * 10**9 + 999_999_900})

    def check_cached_tree(self, scratch, packed):
        cache = pathlib.Path(scratch.file("cache"))
        cache.mkdir()
        ran = wine.run(str(packed), windows_env={"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(str(cache))})
        self.assertEqual(ran.exit_code, 0, ran.stderr)
        (entry,) = [name for name in os.listdir(cache) if name.startswith("app.exe-")]
        unpacked = tree_of(cache / entry, times=True)
        del unpacked[".onefile-manifest"]
        for name, packer in (("host", PACKER), ("windows", WINDOWS_BUILD_DIR / "onefile-pack.exe")):
            with self.subTest(name):
                out = pathlib.Path(scratch.file("out-" + name))
                if name == "host":
                    extracted = run_packer("--extract", packed, out)
                else:
                    extracted = subprocess.run([wine.WINE, str(packer), "--extract", wine.wine_path(str(packed)),
                                                wine.wine_path(str(out))], stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, env=wine.wine_environment(
                                                   {"WINEDEBUG": "-all"}), timeout=120)
                self.assertEqual(extracted.returncode, 0, extracted.stderr)
                # The bytes and times; the modes are the host's and Wine's.
                files = lambda t: {p: v[:2] + v[3:] for p, v in t.items()}
                self.assertEqual(files(tree_of(out, times=True)), files(unpacked))
        return {p: v for p, v in unpacked.items() if v[0] == "file"}


class DamageAgainstTheWindowsLauncher(unittest.TestCase):
    """A table of damage to a Windows payload: --verify refuses each case
    that the Windows launcher refuses under Wine (status 3), and accepts the
    file the launcher runs."""

    def test_damage_refused_alike(self):
        scratch = wine.scratch_for(self)
        tree = pathlib.Path(scratch.file("tree"))
        make_tree(tree, {"probe.exe": pathlib.Path(wine.PROBE).read_bytes(), "data/blob": os.urandom(150_000)})
        packed = pathlib.Path(scratch.file("app.exe"))
        result = run_packer("-q", "--arg", "{dir}", "-o", packed, tree / "probe.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        data = packed.read_bytes()
        payload = fmt.read_payload(packed)
        zeroed = {"options block": payload.start + 12, "frame header": payload.frame_start,
                  "first block": payload.frame_start + 400, "second block": payload.frame_start + 140_000,
                  "checksum": payload.frame_end - 4, "magic": payload.start, "trailer": payload.trailer_offset}
        cases = [("undamaged", data)]
        cases += [("zeroed " + name, data[:at] + bytes(4) + data[at + 4:]) for name, at in zeroed.items()]
        cases += [("cut at %d" % length, data[:length] + bytes(-length % 8) + struct.pack("<Q", payload.start))
                  for length in (payload.frame_start + 1000, payload.frame_end - 2)]
        # Names that only the Windows launcher's rules refuse.
        launcher = data[:payload.start]
        for name in ("a\\..\\..\\x", "C:\\x", "a:stream", "CON", "dir\\nul.txt", "dot.", "a\\\\b"):
            entries = [("probe.exe", b"MZ"), (name, b"x")]
            cases.append(("name " + name, fmt.write_payload(launcher, fmt.build_entry_stream(entries))))
        for case, damaged in cases:
            with self.subTest(case):
                path = pathlib.Path(scratch.file("damaged.exe"))
                path.write_bytes(damaged)
                ran = wine.run(str(path), temp_dir=scratch.file())
                verified = run_packer("--verify", path)
                self.assertEqual(verified.returncode, 0 if case == "undamaged" else 3, verified.stderr)
                self.assertEqual(ran.exit_code, verified.returncode, (ran.stderr, verified.stderr))
