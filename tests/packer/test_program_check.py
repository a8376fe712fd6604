"""The program check and the launcher variant it leads to: only a PE
executable is packed, refused otherwise with one line that says what the file
is; the GUI or console launcher follows the program's Subsystem field unless
--gui, --console or --launcher says otherwise."""

import pathlib
import shutil
import struct
import sys
import unittest

import onefile_format
from packer_testing import HOST_BUILD_DIR, PROGRAM_IMAGE, PackerTestCase, make_tree, run_packer

WINE_PROGRAMS = pathlib.Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
NT = 0x80  # where minimal_pe_image puts the PE signature


def image(subsystem=2, machine=None, characteristics=None, magic=None, hybrid=False):
    """The stand-in image with header fields changed. hybrid: its code is a
    64-bit load configuration whose CHPEMetadataPointer (at 200) is set, as
    in an ARM64EC image, and data directory 10 points at it."""
    code = b"\xc3"
    if hybrid:
        code = bytearray(256)
        struct.pack_into("<I", code, 0, len(code))
        struct.pack_into("<Q", code, 200, 0x140001100)
    data = bytearray(onefile_format.minimal_pe_image(subsystem=subsystem, code=bytes(code)))
    if hybrid:
        struct.pack_into("<II", data, NT + 24 + 112 + 8 * 10, 0x1000, 256)
    if machine is not None:
        struct.pack_into("<H", data, NT + 4, machine)
    if characteristics is not None:
        struct.pack_into("<H", data, NT + 22, characteristics)
    if magic is not None:
        struct.pack_into("<H", data, NT + 24, magic)
    return bytes(data)


def truncated_headers():
    return PROGRAM_IMAGE[:NT + 30]


def dos_only():
    data = bytearray(PROGRAM_IMAGE[:0x200])
    data[NT:NT + 4] = b"NE\0\0"
    return bytes(data)


# (case, program bytes, words of the one-line refusal)
def elf_of_another_machine():
    image = bytearray(pathlib.Path(sys.executable).resolve().read_bytes()[:4096])
    image[18:20] = (243).to_bytes(2, "little")
    return bytes(image)


NEITHER = " nor a Linux one (an x86-64 or arm64 ELF executable or a '#!' script)"
REFUSED = [
    # Nothing says which system is meant: the words name both.
    ("a text file", b"print('hello')\n",
     "is not a program: neither a Windows executable (it does not start with an MZ header)" + NEITHER),
    ("an empty file", b"", "is not a program: neither a Windows executable (it is empty)" + NEITHER),
    # A Windows launcher asked for: the words are Windows'.
    ("a text file for the Linux launcher", b"print('hello')\n",
     "is not a program: a Linux program is an x86-64 or arm64 ELF executable or a '#!' script",
     ["--launcher", str(HOST_BUILD_DIR / "onefile-launcher")]),
    ("a text file for the console launcher", b"print('hello')\n",
     "is not a Windows executable: it does not start with an MZ header", ["--console"]),
    # An x86-64 or arm64 Linux executable gets the Linux launcher of its
    # processor (test_linux_program); this one claims another machine
    # (e_machine 243, RISC-V).
    ("an ELF file of another machine", elf_of_another_machine(),
     "is an ELF file for RISC-V (machine 243); only x86-64 and arm64 Linux programs can be packed"),
    # A script is a Linux program (the kernel starts it); Windows needs its
    # interpreter as the program.
    ("a script for the GUI launcher", b"#!/bin/sh\necho hi\n",
     "is a script, which Windows cannot start by itself: pack its interpreter as the program and pass the script "
     "with --arg (for example --arg {dir}/script.py)", ["--gui"]),
    ("an MZ header alone", dos_only(),
     "is not a Windows executable: it has an MZ header but no PE header (a DOS program or a damaged file)"),
    ("headers cut short", truncated_headers(), "is not a Windows executable: its headers run past the end of the file"),
    ("a ROM image", image(magic=0x107),
     "is not a Windows executable: its optional header is neither PE32 nor PE32+ (magic 0x107)"),
    ("a DLL", image(characteristics=0x2022), "is a DLL, not a program; name the executable that loads it"),
    ("an ARMv7 program", image(machine=0x1C4), "is built for 32-bit ARM (ARMv7) (machine 0x1c4); "
     "only x64, x86 and ARM64 programs can be packed"),
    ("an Itanium program", image(machine=0x200), "is built for Itanium (machine 0x200); only x64, x86 and ARM64 programs "
     "can be packed"),
    ("an EFI application", image(subsystem=10), "is an EFI application (subsystem 10), neither a console nor a "
     "GUI program; choose a launcher with --console or --gui"),
]


class ProgramCheck(PackerTestCase):
    def setUp(self):
        super().setUp()
        # Stand-in launchers beside a copy of the packer, told apart by a
        # byte of their code.
        self.packer = self.copy_packer(self.tmp / "bin")
        for name, marker in (("onefile-launcher.exe", b"G"), ("onefile-launcher-console.exe", b"C")):
            (self.tmp / "bin" / name).write_bytes(onefile_format.minimal_pe_image(code=b"\xc3" + marker))

    def launcher_marker(self, packed):
        """Which stand-in launcher a packed file starts with."""
        return packed.read_bytes()[0x201:0x202]

    def pack_program(self, content, *options, name="app.exe"):
        shutil.rmtree(self.tmp / "app", ignore_errors=True)
        make_tree(self.tmp / "app", {name: content})
        output = self.tmp / "out.exe"
        if output.exists():
            output.unlink()
        return run_packer("-o", output, *options, self.tmp / "app" / name, packer=self.packer), output

    def test_refusals_say_what_the_file_is(self):
        for case, content, words, *options in REFUSED:
            with self.subTest(case):
                result, output = self.pack_program(content, *(options[0] if options else []))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, "onefile-pack: the program '%s' %s\n" % (self.tmp / "app" / "app.exe", words))
                self.assertFalse(output.exists())
                self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["app", "bin", "launcher.exe"])

    def test_real_dll_is_refused(self):
        dll = WINE_PROGRAMS / "kernel32.dll"
        result, output = self.pack_program(dll.read_bytes(), name="kernel32.dll")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^onefile-pack: the program '.*kernel32\.dll' is a DLL, not a program; .*\n$")
        self.assertFalse(output.exists())

    def test_variant_follows_the_subsystem_unless_chosen(self):
        gui, console = b"G", b"C"
        cases = [
            # (program subsystem, options, launcher, reason in the summary)
            (2, (), gui, "GUI launcher: the program is a GUI program"),
            (3, (), console, "console launcher: the program is a console program"),
            (3, ("--gui",), gui, "GUI launcher: chosen with --gui"),
            (2, ("--console",), console, "console launcher: chosen with --console"),
            (10, ("--console",), console, "console launcher: chosen with --console"),
            (1, ("--gui",), gui, "GUI launcher: chosen with --gui"),
        ]
        for subsystem, options, marker, reason in cases:
            with self.subTest(subsystem=subsystem, options=options):
                result, output = self.pack_program(image(subsystem=subsystem), *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stderr, r"^onefile-pack: .*out\.exe: 1 file, .*\); %s\n$" % reason)
                self.assertEqual(self.launcher_marker(output), marker)
        result, output = self.pack_program(image(subsystem=10), "--launcher", self.launcher)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"; launcher '.*launcher\.exe': named with --launcher\n$")

    def test_machines(self):
        cases = [
            (0x8664, ""),
            (0x14C, ""),
            (0xAA64, "onefile-pack: note: the program is an ARM64 program: the packed exe runs only on Windows "
                     "on ARM (where the x64 launcher runs emulated)\n"),
            (0xA641, "onefile-pack: note: the program is an ARM64EC program: the packed exe runs only on Windows "
                     "on ARM (where the x64 launcher runs emulated)\n"),
            ("x64 machine, hybrid load configuration", "onefile-pack: note: the program is an ARM64EC program: the "
             "packed exe runs only on Windows on ARM (where the x64 launcher runs emulated)\n"),
        ]
        for machine, note in cases:
            with self.subTest(machine=machine):
                program = image(hybrid=True) if isinstance(machine, str) else image(machine=machine)
                result, output = self.pack_program(program, "-q")
                self.assertEqual((result.returncode, result.stderr), (0, note))
                self.assertTrue(output.exists())

    def test_variant_options_exclude_each_other(self):
        for options, words in ((("--gui", "--console"), "choose one launcher, not both --gui and --console"),
                               (("--gui", "--launcher", "x.exe"), "--gui chooses a launcher of this build; it "
                                                                  "cannot be combined with --launcher")):
            with self.subTest(options=options):
                result, output = self.pack_program(PROGRAM_IMAGE, *options)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, "onefile-pack: %s (see onefile-pack --help)\n" % words)
                self.assertFalse(output.exists())


if __name__ == "__main__":
    unittest.main()
