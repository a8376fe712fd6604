"""The packer's output stays byte for byte what it was: fixed inputs, packed
with the default settings and with the options that write payload records
(--arg, --env, --cache, a Linux tree's links), against sha256 values recorded
from an earlier packer.

The values were recorded with the host packer built from main (the first
four at commit 93e998d, those with options, links and the cache at 4384c67:
scripts/build, then this test run with ONEFILE_RECORD_GOLDEN=1, which prints
the digests instead of comparing them). The build is
reproducible and the output does not depend on the number of compression
threads, so any machine gets the same bytes. The inputs are fixed: Wine 8's
notepad.exe (a GUI program with icons, version information and a manifest)
and cmd.exe (a console program with icons), and stand-in launchers and a
Linux program made here, since the real launchers change with their own
sources. A change of these digests is a change of the format or of the
identity the packed file takes, and needs a reason of its own.

The cases "... with times and modes" were recorded when files began to keep
their modification times and modes (entry attributes, options level 5):
their stand-in launchers state level 5, and the tree's times and modes are
set here, also with SOURCE_DATE_EPOCH as an upper clamp. The stand-ins of
the other cases state lower levels and get no attributes, so their digests
stayed."""

import hashlib
import os
import pathlib
import struct
from unittest import mock

import onefile_format
from packer_testing import PackerTestCase, make_tree

WINE_PROGRAMS = pathlib.Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")


def fixed_bytes(seed, size):
    """Incompressible bytes that depend only on seed and size."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%s %d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


def elf_executable():
    """An ELF64 x86-64 ET_EXEC header and some code-like bytes: what the
    packer takes for a Linux program or a Linux launcher."""
    header = bytearray(64)
    header[:7] = b"\x7fELF\x02\x01\x01"
    struct.pack_into("<HHIQQQIHHHHHH", header, 16, 2, 62, 1, 0x401000, 0, 0, 0, 64, 56, 0, 64, 0, 0)
    return bytes(header) + fixed_bytes(b"elf", 4000)


# Stand-in launchers that state the options levels of this build's launchers,
# so that the packer writes the options asked for: the Windows launchers read
# arguments, variables and the cache key (3), the Linux one links too (4).
LEVEL_TEXT = b"ZALTEN_ONEFILE_OPTIONS_LEVEL=%d\0"


def windows_launcher(subsystem=2):
    return lambda: onefile_format.minimal_pe_image(subsystem, b"\xc3" + LEVEL_TEXT % 3)


def linux_launcher():
    return elf_executable() + LEVEL_TEXT % 4


RUN_SETTINGS = ("--arg", "--first", "--arg", "{dir}/app.js", "--arg", "", "--env", "APP_HOME={dir}",
                "--env", "MODE=packed {{x}}", "--env", "MODE=again")
# Symbolic links for the Linux trees: one to a file, one to a folder, both
# inside the root, and one that leaves it (followed as a copy).
LINKS = {"link to first": "AAA first.txt", "lib/deep link": "deep", "outside": "../outside.txt"}


# The rest of the folder beside the program: names that sort before it, a
# subfolder, an empty file, non-ASCII names and a file of more than one
# compression block.
FOLDER = {
    "AAA first.txt": b"sorts before the program",
    "lib/deep/x.dll": b"\x00" * 70000 + b"end",
    "empty.dat": b"",
    "big/random.bin": fixed_bytes(b"big", 300 * 1024),
    "données/ünïcödé.txt": "ü".encode(),
    "emoji \U0001F600.txt": b"astral",
}

# (mode, nanoseconds since 1970) of the files of FOLDER and the program, for
# the cases with times and modes: 2001-09-09 with nanoseconds, 1970, a time
# before 1970, and one in 2100.
STAMPS = {
    "AAA first.txt": (0o644, 1000000000123456789),
    "lib/deep/x.dll": (0o444, 1000000000000000000),
    "empty.dat": (0o600, 0),
    "big/random.bin": (0o640, -86400 * 10**9 + 5),
    "données/ünïcödé.txt": (0o755, 4102444800 * 10**9),
    "emoji \U0001F600.txt": (0o664, 1234567890 * 10**9),
    "notepad.exe": (0o755, 1500000000999999999),
    "program": (0o700, 1500000000999999999),
}


def at_level_5(image):
    """A stand-in launcher that reads entry attributes."""
    return lambda: image() + b"ZALTEN_ONEFILE_OPTIONS_LEVEL=5\0"


# name: (program file, its bytes, launcher bytes, packer options, symbolic
# links (name: target), sha256 of the output)
CASES = {
    "windows GUI program": (
        "notepad.exe", lambda: (WINE_PROGRAMS / "notepad.exe").read_bytes(), onefile_format.minimal_pe_image, (), {},
        "ae99708167fdec556451ba53212455951d6c813da319775ab7cae26d8d4db2f4"),
    "windows console program": (
        "cmd.exe", lambda: (WINE_PROGRAMS / "cmd.exe").read_bytes(), lambda: onefile_format.minimal_pe_image(3), (), {},
        "59668c115edff23d101a94d9faa1da870c4c385161ea052ba67497b122248a64"),
    "windows program with identity options": (
        "notepad.exe", lambda: (WINE_PROGRAMS / "notepad.exe").read_bytes(), onefile_format.minimal_pe_image,
        ("--version-string", "FileVersion=2.1.0.7", "--version-string", "Comments=packed",
         "--execution-level", "requireAdministrator", "--level", "3", "--no-checksum"), {},
        "788d3d3ad7f27dc9cf1ab88c58ef11370088199866970902a2a55e72b3739e63"),
    "linux program": ("program", elf_executable, elf_executable, (), {}, "c0d2610813b94ed2d61cc483efadbdc56c43ae16dcfa0e31e3578e63455e6424"),
    "windows GUI program, cache": (
        "notepad.exe", lambda: (WINE_PROGRAMS / "notepad.exe").read_bytes(), windows_launcher(), ("--cache",), {},
        "ff505e96773ebdcc2713e02b9c821dfae546d08d4c508652c49b95d6f860f076"),
    "windows console program, arguments and variables": (
        "cmd.exe", lambda: (WINE_PROGRAMS / "cmd.exe").read_bytes(), windows_launcher(3), RUN_SETTINGS, {}, "09105321ab3368efb629d28b762db973e9cf3ca8a6258377122feceb2b06c0f6"),
    "windows console program, arguments, variables and cache": (
        "cmd.exe", lambda: (WINE_PROGRAMS / "cmd.exe").read_bytes(), windows_launcher(3),
        RUN_SETTINGS + ("--cache",), {}, "5c5de78b7e4f8f2f51910b1a9306af65e6d0abcfdf931c83bd53c134e300eeaa"),
    "linux program, cache": ("program", elf_executable, linux_launcher, ("--cache",), {}, "05e78a93c4e1122c949b968487cd8287f490834fcac02fec28e32df23c4174e0"),
    "linux program, arguments and variables": ("program", elf_executable, linux_launcher, RUN_SETTINGS, {}, "9b9e50354dfab68188f70165b2ca3f41142f3b583ac06c1ef12dc8d4201cb50d"),
    "linux program, links": ("program", elf_executable, linux_launcher, (), LINKS, "066355c565a28e6c62bedaa933ddc68fd2c8e96f7c832708e174f40948e7a018"),
    "linux program, links, arguments, variables and cache": (
        "program", elf_executable, linux_launcher, RUN_SETTINGS + ("--cache",), LINKS, "b7c4565556a34f901069e725b76f17e075143e0c3679baf9d07dbba1aa22bcac"),
    # A launcher that reads no links record: every link followed as a copy.
    "linux program, links, launcher without links": ("program", elf_executable, elf_executable, (), LINKS, "b078179a49fd3773c76388c43cc444d8a612c0c872bc3eb2145abe2c90beac13"),
    "windows GUI program with times and modes": (
        "notepad.exe", lambda: (WINE_PROGRAMS / "notepad.exe").read_bytes(), at_level_5(onefile_format.minimal_pe_image),
        (), {}, "ccff5edaa611efd798c50e62a1620bc4d10e91eef69ea1d18431d57c2cd8f9cb"),
    "linux program with times and modes": (
        "program", elf_executable, at_level_5(elf_executable), (), {}, "bb2f010f3d6b443cf14e33c999b8a0e276bc48b32515bd82244722888da2d4f8"),
    "linux program with times and modes, SOURCE_DATE_EPOCH 1200000000": (
        "program", elf_executable, at_level_5(elf_executable), ("SOURCE_DATE_EPOCH=1200000000",), {},
        "2243ec4e3f50ab130f9a00ef72fb1ab66528c4e19f35f38fdde1150fad90551f"),
}


class DefaultOutput(PackerTestCase):
    def test_output_is_byte_for_byte_the_recorded_one(self):
        record = os.environ.get("ONEFILE_RECORD_GOLDEN") == "1"
        for name, (program_name, program, launcher, options, links, digest) in CASES.items():
            with self.subTest(name):
                folder = self.tmp / name / "app"
                make_tree(folder, dict(FOLDER, **{program_name: program()}))
                if links:
                    (folder.parent / "outside.txt").write_bytes(b"beside the root")
                for file, (mode, time) in STAMPS.items():
                    if (folder / file).exists():
                        os.chmod(folder / file, mode)
                        os.utime(folder / file, ns=(time, time))
                for link, target in links.items():
                    os.symlink(target, folder / link)
                launcher_path = self.tmp / name / "launcher"
                launcher_path.write_bytes(launcher())
                output = self.tmp / name / "out"
                environment = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
                environment.update(option.split("=", 1) for option in options if option.startswith("SOURCE_"))
                options = [option for option in options if not option.startswith("SOURCE_")]
                with mock.patch.dict(os.environ, environment, clear=True):
                    self.pack(folder / program_name, output, "--quiet", *options, launcher=launcher_path)
                actual = hashlib.sha256(output.read_bytes()).hexdigest()
                if record:
                    print("%s: %s" % (name, actual))
                else:
                    self.assertEqual(actual, digest)
