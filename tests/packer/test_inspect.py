"""onefile-pack --list, --info, --verify and --extract (and --json) on real
packed files of every shape: Wine's own GUI and console programs, a Linux
tree with links, a --cache file, a signed file; what they report is checked
against the independent reader in tests/lib (onefile_format) and against
python3-pefile, and the Windows packer does the same under Wine."""

import json
import os
import pathlib
import re
import stat
import subprocess

import onefile_format
import pefile
import wine
from linux_launcher import PROBE
from packer_testing import PACKER, WINDOWS_BUILD_DIR, PackerTestCase, make_tree, run_packer

WINE_PROGRAMS = pathlib.Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
WINDOWS_PACKER = WINDOWS_BUILD_DIR / "onefile-pack.exe"
NOT_PACKED = r"\Aonefile-pack: '%s' is not a packed file: [^\n]+\.\n\Z"


def run(*args):
    result = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert result.returncode == 0, result.stdout
    return result


def tree_of(root, times=False):
    """{relative path: ("file", bytes, mode) | ("dir", mode) | ("link", target)},
    with times a file's st_mtime_ns after its mode (a folder's time is the
    unpacking's, and a link's its making)."""
    found = {}
    for directory, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found[relative] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                found[relative] = ("dir", stat.S_IMODE(info.st_mode))
            else:
                found[relative] = ("file", pathlib.Path(path).read_bytes(), stat.S_IMODE(info.st_mode)) + (
                    (info.st_mtime_ns,) if times else ())
        folders[:] = [f for f in folders if not os.path.islink(os.path.join(directory, f))]
    return found


def stored_time_ns(attributes):
    seconds, nanoseconds, _ = attributes
    return seconds * 10**9 + nanoseconds


ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z"


class Shapes(PackerTestCase):
    def setUp(self):
        super().setUp()
        self.files = {}

    def windows_program(self, name, *options):
        tree = self.tmp / ("tree-" + name)
        make_tree(tree, {"data/readme.txt": b"read me\n", "caf\u00e9/empty": b""})
        program = tree / name
        program.write_bytes((WINE_PROGRAMS / name).read_bytes())
        out = self.tmp / ("packed-" + name)
        self.pack(program, out, "-q", *options, launcher=WINDOWS_BUILD_DIR / (
            "onefile-launcher-console.exe" if name == "where.exe" else "onefile-launcher.exe"))
        return out

    def linux_tree(self, *options, name="linux-packed"):
        tree = self.tmp / ("tree-" + name)
        make_tree(tree, {"bin/probe": PROBE.read_bytes(), "lib/libx.so.1": b"\x7fELF lib", "share/a b.txt": b"t"})
        os.symlink("libx.so.1", tree / "lib" / "libx.so")
        os.symlink("../lib", tree / "bin" / "lib")
        out = self.tmp / name
        result = run_packer("-q", "-o", out, "--root", tree, *options, tree / "bin" / "probe")
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def signed(self, unsigned):
        key, cert, out = self.tmp / "key.pem", self.tmp / "cert.pem", self.tmp / "signed.exe"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "30", "-subj",
            "/CN=Test Signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout", key, "-out", cert)
        run("osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", unsigned, "-out", out)
        return out

    def shapes(self):
        gui = self.windows_program("notepad.exe", "--version-string", "CompanyName=Example Ltd",
                                   "--version-string", "FileVersion=2.1.0.7", "--execution-level", "highestAvailable")
        yield "gui", gui
        yield "console", self.windows_program("where.exe", "--arg", "/?", "--env", "HOME={dir}\\home",
                                              "--env-append", "PATH={dir}")
        yield "linux", self.linux_tree("--arg", "{dir}/share", "--env", "X=1", "--env-prepend", "PATH={dir}/bin")
        yield "cache", self.linux_tree("--cache", name="cached")
        yield "signed", self.signed(gui)

    def inspect(self, *args, packer=PACKER):
        if packer == WINDOWS_PACKER:
            return subprocess.run([wine.WINE, str(packer), *map(str, args)], cwd=self.tmp, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=wine.wine_environment({"WINEDEBUG": "-all"}),
                                  errors="surrogateescape", timeout=120)
        return run_packer(*args, cwd=self.tmp)

    def check_shape(self, name, packed, packer=PACKER):
        payload = onefile_format.read_payload(packed)
        records = dict(payload.options)
        links = onefile_format.parse_links(records.get(onefile_format.OPTION_LINKS, b""))
        names = [entry_name.replace("\\", "/") for entry_name, data in payload.entries]

        listed = self.inspect("--list", "--json", packed, packer=packer)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        document = json.loads(listed.stdout)
        self.assertEqual([(e["path"], e["size"]) for e in document["entries"] if e["type"] == "file"],
                         [(n, len(d)) for n, (_, d) in zip(names, payload.entries)])
        self.assertEqual([(e["path"].encode(), e["target"].encode()) for e in document["entries"]
                          if e["type"] == "link"], links)
        # The packer writes the attributes for every program; the Windows
        # launcher applies no mode, so none is shown for its payloads.
        linux = name in ("linux", "cache")
        stored = payload.attributes
        self.assertEqual(len(stored), len(names))
        listed_files = [e for e in document["entries"] if e["type"] == "file"]
        self.assertEqual([(e["mode"], e["mtime_seconds"], e["mtime_nanoseconds"]) for e in listed_files],
                         [(mode if linux else None, seconds, nanoseconds) for seconds, nanoseconds, mode in stored])
        for entry in listed_files:
            self.assertRegex(entry["mtime"], r"\A%s\Z" % ISO_TIME)
        self.assertEqual(document["payload_size"], payload.trailer_offset + 8 - payload.start)

        text = self.inspect("--list", packed, packer=packer)
        self.assertEqual(text.returncode, 0, text.stderr)
        lines = text.stdout.splitlines()
        self.assertEqual(len(lines), len(names) + len(links) + 1)
        for line, entry_name, (_, _, mode) in zip(lines, names, stored):
            self.assertRegex(line, r"\Afile +\d+  %s  %s  %s\Z" % (
                "%04o" % mode if linux else "- {3}", ISO_TIME, re.escape(entry_name)))
        self.assertRegex(lines[-1], r"\A%d files?, %d links?, %d bytes; payload %d bytes \(" % (
            len(names), len(links), sum(len(d) for _, d in payload.entries), document["payload_size"]))

        info = self.inspect("--info", "--json", packed, packer=packer)
        self.assertEqual(info.returncode, 0, info.stderr)
        facts = json.loads(info.stdout)
        self.assertEqual(facts["program"], names[0])
        self.assertEqual(facts["arguments"], [v.decode() for k, v in payload.options if k == 2])
        # A list variable's record: its mode byte, then NAME=VALUE.
        variables = [(v.decode(), "replace") if k == 3 else (v[1:].decode(), {1: "prepend", 2: "append"}[v[0]])
                     for k, v in payload.options if k in (3, 7)]
        self.assertEqual(list(zip(facts["variables"], facts["variable_modes"])), variables)
        if name in ("console", "linux"):
            self.assertEqual(len(variables), 2)
        described = self.inspect("--info", packed, packer=packer)
        self.assertEqual(described.returncode, 0, described.stderr)
        where = {"replace": "", "prepend": " (before the value it has)", "append": " (after the value it has)"}
        self.assertEqual([line.split(None, 2)[2] for line in described.stdout.splitlines()
                          if line.startswith("variable ")], [text + where[mode] for text, mode in variables])
        self.assertEqual(facts["links"], len(links))
        self.assertTrue(facts["entry_attributes"])
        self.assertEqual(facts["signed"], payload.certificate_table != 0)
        self.assertEqual(facts["payload"]["start"], payload.start)
        self.assertEqual(facts["payload"]["trailer"], payload.trailer_offset)
        self.assertEqual(facts["payload"]["frames_start"], payload.frame_start)
        self.assertEqual(facts["payload"]["frames_end"], payload.frame_end)
        self.assertEqual([(f["offset"], f["window"], f["checksum"]) for f in facts["frames"]],
                         [(at, header.content_size, header.checksum) for at, _, header in payload.frames])
        key = records.get(0x0004)
        self.assertEqual(facts["cache"] and facts["cache"]["key"], key and key.decode())
        if key:
            self.assertEqual(facts["cache"]["entry"], "%s-%s" % (packed.name, key.decode()))
        if name in ("gui", "console", "signed"):
            pe = pefile.PE(str(packed), fast_load=True)
            self.assertEqual(facts["platform"], "windows-x64")
            self.assertEqual(facts["launcher"]["kind"], "gui" if pe.OPTIONAL_HEADER.Subsystem == 2 else "console")
            self.assertEqual(facts["identity"]["subsystem"], pe.OPTIONAL_HEADER.Subsystem)
            pe.parse_data_directories()
            groups = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == 14]
            self.assertEqual(facts["identity"]["icon_groups"], sum(len(g.directory.entries) for g in groups))
            self.assertIsNone(facts["identity"]["problem"])
        else:
            level = onefile_format.launcher_level(packed.read_bytes()[:payload.start])
            self.assertEqual((facts["platform"], facts["launcher"], facts["identity"]),
                             ("linux-x86_64", {"kind": "linux", "options_level": level}, None))
        if name == "gui":
            self.assertEqual(facts["identity"]["execution_level"], "highestAvailable")
            self.assertEqual(facts["identity"]["version_strings"]["CompanyName"], "Example Ltd")
            self.assertEqual(facts["identity"]["version_strings"]["FileVersion"], "2.1.0.7")

        verified = self.inspect("--verify", packed, packer=packer)
        self.assertEqual((verified.returncode, verified.stderr), (0, ""))
        self.assertRegex(verified.stdout, r"\Aok: '[^']*': %d files?, %d links?, \d+ bytes in 1 frame, checksum "
                                          r"verified\n\Z" % (len(names), len(links)))

        target = self.tmp / ("extracted-" + name + ("-wine" if packer == WINDOWS_PACKER else ""))
        extracted = self.inspect("--extract", packed, target, packer=packer)
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        found = tree_of(target, times=True)
        expected_files = {n: d for n, (_, d) in zip(names, payload.entries)}
        self.assertEqual({p: v[1] for p, v in found.items() if v[0] == "file"}, expected_files)
        # Each file's stored time, from either packer, for either platform.
        self.assertEqual({p: v[3] for p, v in found.items() if v[0] == "file"},
                         {n: stored_time_ns(a) for n, a in zip(names, stored)})
        if packer == PACKER and linux:
            self.assertEqual({p: v[1] for p, v in found.items() if v[0] == "link"},
                             {p.decode(): t.decode() for p, t in links})
            self.assertEqual({v[1] for v in found.values() if v[0] == "dir"}, {0o700})
            self.assertEqual({p: v[2] for p, v in found.items() if v[0] == "file"},
                             {n: a[2] for n, a in zip(names, stored)})
        else:
            self.assertFalse([p for p, v in found.items() if v[0] == "link"])

    def test_every_mode_on_every_shape(self):
        for name, packed in self.shapes():
            with self.subTest(name):
                self.check_shape(name, packed)

    def test_the_windows_packer_under_wine(self):
        shapes = dict(self.shapes())
        for name in ("console", "linux", "signed"):
            with self.subTest(name):
                self.check_shape(name, shapes[name], packer=WINDOWS_PACKER)

    def test_default_folder_and_folders_that_cannot_be_used(self):
        packed = self.linux_tree()
        copy = self.tmp / "tool.exe"
        copy.write_bytes(packed.read_bytes())
        self.assertEqual(self.inspect("--extract", copy).returncode, 0)
        self.assertTrue((self.tmp / "tool.unpacked" / "bin" / "probe").is_file())
        again = self.inspect("--extract", copy)
        self.assertEqual(again.returncode, 1)
        self.assertIn("'tool.unpacked' exists and is not empty", again.stderr)
        (self.tmp / "empty").mkdir()
        self.assertEqual(self.inspect("--extract", packed, self.tmp / "empty").returncode, 0)
        (self.tmp / "plain").write_bytes(b"x")
        self.assertIn("it is not a folder", self.inspect("--extract", packed, self.tmp / "plain").stderr)

    def test_files_that_are_not_packed_files(self):
        bare = self.tmp / "bare"
        bare.write_bytes((PACKER.parent / "onefile-launcher").read_bytes())
        text = self.tmp / "notes.txt"
        text.write_bytes(b"just text, long enough to hold a trailer\n")
        cases = [("a Windows program", WINE_PROGRAMS / "notepad.exe"), ("a Linux program", PROBE),
                 ("a bare launcher", bare), ("a bare Windows launcher", WINDOWS_BUILD_DIR / "onefile-launcher.exe"),
                 ("a text file", text), ("a folder", self.tmp)]
        for case, path in cases:
            for mode in ("--list", "--info", "--verify", "--extract"):
                with self.subTest(case=case, mode=mode):
                    result = self.inspect(mode, path, self.tmp / "out") if mode == "--extract" else \
                        self.inspect(mode, path)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertRegex(result.stderr, NOT_PACKED % str(path).replace("\\", "\\\\"))
                    self.assertEqual(result.stdout, "")
                    self.assertFalse((self.tmp / "out").exists())
        verdict = self.inspect("--verify", "--json", text)
        self.assertEqual(verdict.returncode, 1)
        self.assertEqual((json.loads(verdict.stdout)["ok"], json.loads(verdict.stdout)["status"]), (False, 1))

    def test_help_names_the_modes(self):
        result = self.inspect("--help")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for words in ("--list FILE", "--info FILE", "--verify FILE", "--extract FILE [DIR]", "--json", "3 a payload"):
            self.assertIn(words, result.stdout)

    def test_usage_errors(self):
        packed = self.linux_tree()
        cases = [["--list", "--verify", packed], ["--extract", "--json", packed], ["--json", packed],
                 ["--list"], ["--list", packed, "other"], ["--info", "-o", "x", packed],
                 ["--extract", packed, "a", "b"]]
        for args in cases:
            with self.subTest(args=args):
                result = self.inspect(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, r"\(see onefile-pack --help\)\n\Z")
