"""--icon and --version-string on real programs that the project did not
write (Wine's own), read back by readers we did not write either: pefile
for the version information, icoutils for the icon group, and
onefile-identity.exe, which asks Windows (GetFileVersionInfoW,
VerQueryValueW, ExtractIconExW, LookupIconIdFromDirectoryEx) as Explorer
does. The .ico files are made by icotool from PNGs made here."""

import os
import pathlib
import random
import shutil
import struct
import subprocess
import unittest
import zlib

import pefile

import onefile_format as fmt
import wine

WINE_PROGRAMS = pathlib.Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
IDENTITY = os.path.join(wine.WINDOWS_BUILD_DIR, "tests", "tools", "onefile-identity.exe")
LANGUAGES_PROBE = os.path.join(wine.WINDOWS_BUILD_DIR, "tests", "tools", "onefile-probe-languages.exe")
NAMES = ["CompanyName", "FileDescription", "FileVersion", "ProductName", "ProductVersion", "Comments",
         "Build Tag"]
SIZES = (16, 32, 48, 256)


def png(size, seed):
    """An RGBA PNG of size x size with a pattern of its own."""
    rows = b"".join(b"\0" + bytes(((x * 7 + y * 3 + seed) % 256, (x ^ y) % 256, (seed + y) % 256, 255)[i]
                                  for x in range(size) for i in range(4)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico_images(data):
    """[(the entry's first 12 bytes, image bytes)] of an .ico file."""
    _, kind, count = struct.unpack_from("<HHH", data)
    assert kind == 1, kind
    images = []
    for i in range(count):
        entry = data[6 + 16 * i:6 + 16 * i + 16]
        size, offset = struct.unpack_from("<II", entry, 8)
        images.append((entry[:12], data[offset:offset + size]))
    return images


def first_resource(pe, type_id):
    """File offset and size of the first resource of a numbered type (the
    first name, the first language), as pefile reads the tree."""
    (entry,) = [t for t in pe.DIRECTORY_ENTRY_RESOURCE.entries if t.id == type_id]
    leaf = entry.directory.entries[0].directory.entries[0].data.struct
    return pe.get_offset_from_rva(leaf.OffsetToData), leaf.Size


def fnv1a(data):
    value = 2166136261
    for byte in data:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def version_strings(path):
    """{table key: {name: value}} and the fixed file and product versions,
    as pefile reads them."""
    pe = pefile.PE(str(path))
    tables = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                tables[table.LangID.decode().lower()] = {k.decode(): v.decode() for k, v in table.entries.items()}
    fixed = None
    if hasattr(pe, "VS_FIXEDFILEINFO"):
        f = pe.VS_FIXEDFILEINFO[0]
        fixed = (f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS, f.ProductVersionLS)
    return tables, fixed


def identity(path, *names):
    result = subprocess.run([wine.WINE, IDENTITY, wine.wine_path(str(path)), *names], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=wine.wine_environment(), timeout=120, check=True)
    report = {}
    for line in result.stdout.decode("utf-8").splitlines():
        key, _, value = line.partition("=")
        report.setdefault(key, []).append(value)
    return report


class IconAndVersionTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = wine.ScratchDir("icon-and-version")
        folder = pathlib.Path(cls.scratch.file("pngs"))
        folder.mkdir()
        for size in SIZES:
            (folder / ("%d.png" % size)).write_bytes(png(size, size))
        # Bitmaps for the small sizes, the 256x256 image stored as PNG.
        cls.ico = pathlib.Path(cls.scratch.file("app.ico"))
        subprocess.run(["icotool", "-c", "-o", str(cls.ico), *(str(folder / ("%d.png" % s)) for s in SIZES[:-1]),
                        "-r", str(folder / "256.png")], check=True)
        cls.ico_images = ico_images(cls.ico.read_bytes())

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def program(self, name):
        """A folder with a copy of one of Wine's programs."""
        return self.program_from(WINE_PROGRAMS / name, name)

    def program_from(self, source, name):
        folder = pathlib.Path(self.scratch.file(self.id().rsplit(".", 1)[-1], "app"))
        folder.mkdir(parents=True, exist_ok=True)
        return pathlib.Path(shutil.copy(source, folder / name))

    def pack(self, program, *options):
        output = program.parent.parent / ("packed-" + program.name)
        result = subprocess.run([wine.PACKER, "--quiet", *options, "-o", str(output), str(program)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, errors="replace")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return output

    def check_icon(self, packed):
        """The packed exe's one icon group is the .ico's images, as icoutils
        and Windows see it."""
        listing = subprocess.run(["wrestool", "-l", "--type=14", str(packed)], stdout=subprocess.PIPE,
                                 check=True, text=True).stdout
        self.assertEqual(len(listing.splitlines()), 1, listing)
        extracted = subprocess.run(["wrestool", "-x", "--type=14", str(packed)], stdout=subprocess.PIPE,
                                   check=True).stdout
        self.assertEqual(ico_images(extracted), self.ico_images)
        seen = identity(packed)
        self.assertEqual(seen["icons"], ["1"])
        self.assertEqual(seen["icon.large"], ["32x32"])
        by_size = {struct.unpack_from("<B", entry)[0] or 256: data for entry, data in self.ico_images}
        for size in SIZES:
            data = by_size[size]
            self.assertEqual(seen["image.%d" % size], ["%d:%08x" % (len(data), fnv1a(data))], size)

    def test_a_gui_program_with_its_own_identity_gets_the_icon_and_strings(self):
        program = self.program("regedit.exe")
        before, fixed_before = version_strings(program)
        self.assertEqual(list(before), ["040904b0"])
        packed = self.pack(program, "--icon", str(self.ico), "--version-string", "CompanyName=Zalten \u00c9ditions",
                           "--version-string", "Build Tag=nightly 7", "--version-string=FileVersion=6.1.2")
        self.check_icon(packed)

        tables, fixed = version_strings(packed)
        expected = dict(before["040904b0"], CompanyName="Zalten \u00c9ditions", FileVersion="6.1.2")
        expected["Build Tag"] = "nightly 7"
        self.assertEqual(tables, {"040904b0": expected})
        self.assertEqual(fixed, ((6 << 16) | 1, 2 << 16, fixed_before[2], fixed_before[3]))

        seen = identity(packed, *NAMES)
        self.assertEqual(seen["translation"], ["040904b0"])
        self.assertEqual(seen["fixed.file"], ["6.1.2.0"])
        for name in NAMES:
            if name in expected:
                self.assertEqual(seen["string.040904b0." + name], [expected[name]], name)
        # Still a packed exe: the payload is as the packer writes it, the
        # program is its first entry.
        self.assertEqual(fmt.read_payload(packed).entries[0], ("regedit.exe", program.read_bytes()))

    def test_a_program_without_version_information_gets_a_new_one(self):
        # Wine's notepad carries icons but no version information.
        program = self.program("notepad.exe")
        self.assertEqual(version_strings(program), ({}, None))
        packed = self.pack(program, "--version-string", "ProductName=Pad", "--version-string",
                           "ProductVersion=2.5", "--version-string", "FileVersion=not a number")
        tables, fixed = version_strings(packed)
        self.assertEqual(tables, {"040904b0": {"ProductName": "Pad", "ProductVersion": "2.5",
                                               "FileVersion": "not a number"}})
        self.assertEqual(fixed, (0, 0, (2 << 16) | 5, 0))
        seen = identity(packed, *NAMES)
        self.assertEqual(seen["translation"], ["040904b0"])
        self.assertEqual(seen["string.040904b0.ProductName"], ["Pad"])
        self.assertEqual(seen["fixed.product"], ["2.5.0.0"])
        # The program's own icons stay.
        self.assertEqual(seen["icons"], identity(program)["icons"])

    def test_which_versions_set_the_binary_version(self):
        program = self.program("notepad.exe")
        # (FileVersion given, the binary file version it sets: MS, LS)
        cases = [
            ("7", (7 << 16, 0)),
            ("1.2.3.4", ((1 << 16) | 2, (3 << 16) | 4)),
            ("65535.0.0.65535", (0xFFFF0000, 0xFFFF)),
            ("01.002", ((1 << 16) | 2, 0)),
            ("65536", (0, 0)),
            ("1.2.3.4.5", (0, 0)),
            ("1..2", (0, 0)),
            ("1.2.", (0, 0)),
            ("2.0 beta", (0, 0)),
            ("", (0, 0)),
        ]
        for text, (ms, ls) in cases:
            with self.subTest(text=text):
                packed = self.pack(program, "--version-string", "FileVersion=" + text)
                tables, fixed = version_strings(packed)
                self.assertEqual(tables["040904b0"]["FileVersion"], text)
                self.assertEqual(fixed, (ms, ls, 0, 0))

    def test_without_program_resources_only_the_given_strings(self):
        program = self.program("regedit.exe")
        packed = self.pack(program, "--no-program-resources", "--icon", str(self.ico), "--version-string",
                           "FileDescription=Editor")
        self.assertEqual(version_strings(packed), ({"040904b0": {"FileDescription": "Editor"}}, (0, 0, 0, 0)))
        self.check_icon(packed)

    def test_a_packed_console_program_with_new_identity_still_runs(self):
        # tasklist.exe: a console program with version information. The
        # packed exe must still unpack it and run it to its end.
        program = self.program("tasklist.exe")
        packed = self.pack(program, "--icon", str(self.ico), "--version-string", "Comments=packed")
        self.check_icon(packed)
        self.assertEqual(version_strings(packed)[0]["040904b0"]["Comments"], "packed")
        scratch = wine.scratch_for(self)
        run = wine.run(str(packed), temp_dir=scratch.temp)
        self.assertEqual(run.exit_code, 0, run.stderr)
        self.assertEqual(wine.onefile_dirs(scratch.temp), [])

    def test_every_string_table_gets_the_string(self):
        # Our probe, built with version information in English and German.
        program = self.program_from(LANGUAGES_PROBE, "probe.exe")
        packed = self.pack(program, "--version-string", "CompanyName=Zalten", "--version-string",
                           "FileDescription=Sonde 2", "--version-string", "FileVersion=3.2")
        tables, fixed = version_strings(packed)
        self.assertEqual(tables, {
            "040904b0": {"FileDescription": "Sonde 2", "FileVersion": "3.2", "ProductName": "Onefile probe",
                         "CompanyName": "Zalten"},
            "040704b0": {"FileDescription": "Sonde 2", "FileVersion": "3.2", "CompanyName": "Zalten"},
        })
        self.assertEqual(fixed, ((3 << 16) | 2, 0, (3 << 16) | 1, 0))
        seen = identity(packed, "CompanyName", "ProductName")
        self.assertEqual(seen["translation"], ["040904b0", "040704b0"])
        self.assertEqual(seen["string.040704b0.CompanyName"], ["Zalten"])
        self.assertNotIn("string.040704b0.ProductName", seen)
        scratch = wine.scratch_for(self)
        report = scratch.file("probe.txt")
        run = wine.run(str(packed), temp_dir=scratch.temp,
                       env={"ONEFILE_PROBE": "out=%s exe exit=0x2A" % wine.wine_path(report)})
        self.assertEqual(run.exit_code, 0x2A, run.stderr)
        self.assertIn("exe", wine.probe_report(report))

    def test_version_information_that_cannot_be_parsed_is_refused(self):
        program = self.program("regedit.exe")
        original = program.read_bytes()
        at, size = first_resource(pefile.PE(str(program)), 16)
        blob = original[at:at + size]
        string_file_info = blob.index("StringFileInfo".encode("utf-16-le")) - 6
        # (case, offset in the blob, bytes put there, option, words)
        cases = [
            ("root longer than the resource", 0, struct.pack("<H", size + 4), "Comments=x",
             "the block at offset 0 has a length of %d, beyond the end of its parent" % (size + 4)),
            ("another root", 6, "X".encode("utf-16-le"), "Comments=x",
             "it starts with the block 'XS_VERSION_INFO', not VS_VERSION_INFO"),
            ("child longer than the root", string_file_info, struct.pack("<H", 0xFFF0), "Comments=x",
             "the block at offset %d has a length of 65520, beyond the end of its parent" % string_file_info),
            ("fixed part without its signature", 40, bytes(4), "FileVersion=1.2",
             "its VS_FIXEDFILEINFO is malformed (no signature 0xFEEF04BD)"),
        ]
        for name, offset, patch, option, words in cases:
            with self.subTest(name):
                damaged = bytearray(original)
                damaged[at + offset:at + offset + len(patch)] = patch
                program.write_bytes(bytes(damaged))
                output = program.parent.parent / "out.exe"
                result = subprocess.run([wine.PACKER, "-o", str(output), "--version-string", option, str(program)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "onefile-pack: the version information of the program '%s' cannot take the "
                                     "strings given: %s\n" % (program, words)))
                self.assertFalse(output.exists())
                # Without the option the damaged resource is copied as it is.
                self.pack(program)

    def test_icon_replaces_a_damaged_icon_group(self):
        program = self.program("notepad.exe")
        data = bytearray(program.read_bytes())
        at, _ = first_resource(pefile.PE(data=bytes(data)), 14)
        struct.pack_into("<H", data, at + 4, 0xFFFF)
        program.write_bytes(bytes(data))
        output = program.parent.parent / "out.exe"
        refused = subprocess.run([wine.PACKER, "-o", str(output), str(program)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("is shorter than its entry count says", refused.stderr)
        self.check_icon(self.pack(program, "--icon", str(self.ico)))

    def test_random_damage_is_packed_or_refused_never_a_crash(self):
        program = self.program("regedit.exe")
        original = program.read_bytes()
        at, size = first_resource(pefile.PE(str(program)), 16)
        icon = self.ico.read_bytes()
        damaged_icon = program.parent.parent / "damaged.ico"
        rng = random.Random(10)
        outcomes = set()
        for round_index in range(120):
            version = bytearray(original)
            ico = bytearray(icon)
            # The .ico file is read first: damage one of the two each round.
            for _ in range(rng.randint(1, 6)):
                if round_index % 2:
                    version[at + rng.randrange(size)] = rng.randrange(256)
                else:
                    ico[rng.randrange(6 + 16 * 4)] = rng.randrange(256)
            program.write_bytes(bytes(version))
            damaged_icon.write_bytes(bytes(ico))
            result = subprocess.run([wine.PACKER, "-q", "--level", "1", "-o", str(program.parent.parent / "out.exe"),
                                     "--icon", str(damaged_icon), "--version-string", "FileVersion=1.2",
                                     str(program)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertIn(result.returncode, (0, 1), (round_index, result.stderr))
            self.assertEqual(len(result.stderr.splitlines()), result.returncode, (round_index, result.stderr))
            outcomes.add(result.returncode)
        self.assertEqual(outcomes, {0, 1})

    def test_the_same_inputs_give_the_same_bytes(self):
        program = self.program("regedit.exe")
        options = ("--icon", str(self.ico), "--version-string", "Comments=x")
        first = self.pack(program, *options).read_bytes()
        self.assertEqual(self.pack(program, *options).read_bytes(), first)


if __name__ == "__main__":
    unittest.main()
