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
stayed.

All of them were recorded again when the entry stream became a sequence of
independent frames of at most 16 MiB of content (each frame's window no
larger than its content, whose size its header states; a frame table in the
options block when there is more than one frame): every frame header
changed. These inputs all fit in one frame, so none has a table."""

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
        "117c26ab80f1c08cd4e7cc1c715d8672a02dfb58ef05877288534ff8bc360aa6"),
    "windows console program": (
        "cmd.exe", lambda: (WINE_PROGRAMS / "cmd.exe").read_bytes(), lambda: onefile_format.minimal_pe_image(3), (), {},
        "3350153081136850878445c209908766665956803fcaba2e5724a9ad6351d74b"),
    "windows program with identity options": (
        "notepad.exe", lambda: (WINE_PROGRAMS / "notepad.exe").read_bytes(), onefile_format.minimal_pe_image,
        ("--version-string", "FileVersion=2.1.0.7", "--version-string", "Comments=packed",
         "--execution-level", "requireAdministrator", "--level", "3", "--no-checksum"), {},
        "f8b21dec61158b2afd27239f5f713a3dc504115d82571e2b903193fa7f127eb2"),
    "linux program": ("program", elf_executable, elf_executable, (), {}, "373334c24976bf046426f4549dd998c80515e3b928a33362a932648579d1d6ee"),
    "windows GUI program, cache": (
        "notepad.exe", lambda: (WINE_PROGRAMS / "notepad.exe").read_bytes(), windows_launcher(), ("--cache",), {},
        "d22f465a0e732c032f9a54bdc0ac258f275c81968956b3b6c93612855f0e1809"),
    "windows console program, arguments and variables": (
        "cmd.exe", lambda: (WINE_PROGRAMS / "cmd.exe").read_bytes(), windows_launcher(3), RUN_SETTINGS, {}, "a104243575e6c66e19eead38b56e9573199849869b0e961aab3e6e94ca1b8743"),
    "windows console program, arguments, variables and cache": (
        "cmd.exe", lambda: (WINE_PROGRAMS / "cmd.exe").read_bytes(), windows_launcher(3),
        RUN_SETTINGS + ("--cache",), {}, "8c70e8a39e9ec80985ad50dfee3ab489fa97e28621b7c6fe4f1fa7ba520a0e00"),
    "linux program, cache": ("program", elf_executable, linux_launcher, ("--cache",), {}, "7caeb8fd0257784737a397727a10c835c8b11e00453d55335006d75796cd38d9"),
    "linux program, arguments and variables": ("program", elf_executable, linux_launcher, RUN_SETTINGS, {}, "6487b9c5a4529c8d21b7c1727d828ea6db21be10181fdf61879c8932a44d19b5"),
    "linux program, links": ("program", elf_executable, linux_launcher, (), LINKS, "686e050e4d74e1dfcac695ac179485bca197937ea6a6a88caca27fde2d62d647"),
    "linux program, links, arguments, variables and cache": (
        "program", elf_executable, linux_launcher, RUN_SETTINGS + ("--cache",), LINKS, "df0a3233c27004ef628b138361060c680d281dbc38153fc0bac3ce72e60f98c6"),
    # A launcher that reads no links record: every link followed as a copy.
    "linux program, links, launcher without links": ("program", elf_executable, elf_executable, (), LINKS, "0710c8670803a72025e5ba37ff31e263fdf2e5e1874871a2cb5e96a6060bcb39"),
    "windows GUI program with times and modes": (
        "notepad.exe", lambda: (WINE_PROGRAMS / "notepad.exe").read_bytes(), at_level_5(onefile_format.minimal_pe_image),
        (), {}, "e7221404e5536b7e6e3f2b5923ffdc53ab585c660b9899ef894782cc3a57cc85"),
    "linux program with times and modes": (
        "program", elf_executable, at_level_5(elf_executable), (), {}, "eab9020e2f52152b25179f6f89bf15141f72929994c1eee047ca59aefda8a2be"),
    "linux program with times and modes, SOURCE_DATE_EPOCH 1200000000": (
        "program", elf_executable, at_level_5(elf_executable), ("SOURCE_DATE_EPOCH=1200000000",), {},
        "85d6b2def686396c58a23df7fb47cb091b1f8f27171320e3c104b8e9d3291bf3"),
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
