"""Packing for Linux: an x86-64 Linux program gets the Linux launcher, an
ELF launcher is accepted with --launcher, and the packed file runs."""

import os
import pathlib
import shutil
import stat
import struct
import subprocess
import unittest

import onefile_format
from packer_testing import HOST_BUILD_DIR, PackerTestCase, make_tree, run_packer

LINUX_LAUNCHER = HOST_BUILD_DIR / "onefile-launcher"
ARM64_LAUNCHER = HOST_BUILD_DIR / "onefile-launcher-aarch64"
PROBE = HOST_BUILD_DIR / "tests" / "linux" / "onefile-linux-probe"

ET_EXEC, ET_DYN = 2, 3
EM_X86_64, EM_AARCH64, EM_RISCV = 62, 183, 243
PT_LOAD, PT_INTERP = 1, 3


def elf_image(kind, machine=EM_X86_64, entry=0x1000, program_headers=()):
    """An ELF64 header and program headers of the given types, no more."""
    header = bytearray(64)
    header[:6] = b"\x7fELF\x02\x01"
    struct.pack_into("<HHIQQQIHHHHHH", header, 16, kind, machine, 1, entry, 64 if program_headers else 0, 0, 0,
                     64, 56, len(program_headers), 64, 0, 0)
    for kind_of_header in program_headers:
        header += struct.pack("<IIQQQQQQ", kind_of_header, 0, 0, 0, 0, 0, 0, 8)
    return bytes(header) + b"\0" * 64


class LinuxProgram(PackerTestCase):
    def setUp(self):
        super().setUp()
        for path in (LINUX_LAUNCHER, ARM64_LAUNCHER, PROBE):
            if not path.is_file():
                self.fail("%s is missing: build the host tree first (scripts/build)" % path)
        # A packer with both a Windows stand-in and the real Linux launcher
        # beside it.
        self.packer = self.copy_packer(self.tmp / "tree" / "host")
        shutil.copy2(self.launcher, self.packer.parent / "onefile-launcher.exe")
        shutil.copy2(self.launcher, self.packer.parent / "onefile-launcher-console.exe")
        shutil.copy2(LINUX_LAUNCHER, self.packer.parent / "onefile-launcher")
        shutil.copy2(ARM64_LAUNCHER, self.packer.parent / "onefile-launcher-aarch64")

    def launcher_of(self, output):
        data = output.read_bytes()
        return data[:onefile_format.read_payload(data).start]

    def test_linux_program_is_packed_with_the_linux_launcher_and_runs(self):
        make_tree(self.tmp / "app", {"probe": PROBE.read_bytes(), "share/data.txt": b"data"})
        output = self.tmp / "packed"
        result = run_packer("-q", "-o", output, self.tmp / "app" / "probe", packer=self.packer)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.launcher_of(output), LINUX_LAUNCHER.read_bytes())
        self.assertTrue(output.stat().st_mode & stat.S_IXUSR)
        env = dict(os.environ, TMPDIR=str(self.tmp), ONEFILE_PROBE_EXIT="7",
                   ONEFILE_PROBE_REPORT=str(self.tmp / "report"))
        run = subprocess.run([str(output), "an argument"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=60)
        self.assertEqual((run.returncode, run.stderr), (7, b""))
        report = (self.tmp / "report").read_text().split("\n")
        self.assertIn("arg " + "an argument".encode().hex(), report)
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("onefile_")], [])

    def test_a_packed_script_finds_a_packed_helper_by_name(self):
        # --env-prepend 'PATH={dir}/bin': the shell (Debian's) finds the
        # packed helper by its name, and the caller's PATH still serves.
        make_tree(self.tmp / "app", {"run": b'#!/bin/sh\nhelper "$@"\n',
                                     "bin/helper": b'#!/bin/sh\necho "helper $*"\necho "$PATH"\n'
                                                   b'echo "$ZALTEN_ONEFILE_DIRECTORY"\n'})
        for script in ("run", "bin/helper"):
            (self.tmp / "app" / script).chmod(0o755)
        output = self.tmp / "packed"
        result = run_packer("-q", "-o", output, "--env-prepend", "PATH={dir}/bin", self.tmp / "app" / "run",
                            packer=self.packer)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for caller_path in ("/usr/bin:/bin", ""):
            with self.subTest(caller_path=caller_path):
                env = {"TMPDIR": str(self.tmp), "PATH": caller_path}
                run = subprocess.run([str(output), "a", "b"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                said, path, directory = run.stdout.decode().splitlines()
                self.assertEqual(said, "helper a b")
                self.assertTrue(directory.startswith(str(self.tmp) + "/onefile_"), directory)
                self.assertEqual(path, directory + "/bin" + (":" + caller_path if caller_path else ""))

    def test_which_programs_count_as_linux_programs(self):
        not_executable = "onefile-pack: the program '%s' is an ELF file but not a Linux executable (a shared library, an object file or a damaged file); only x86-64 and arm64 Linux programs can be packed\n"
        riscv = ("onefile-pack: the program '%s' is an ELF file for RISC-V (machine 243); only x86-64 and arm64 "
                 "Linux programs can be packed\n")
        cases = [
            ("ET_EXEC", elf_image(ET_EXEC), LINUX_LAUNCHER),
            ("PIE: ET_DYN with an interpreter", elf_image(ET_DYN, entry=0, program_headers=(PT_LOAD, PT_INTERP)),
             LINUX_LAUNCHER),
            ("static PIE: ET_DYN with an entry point", elf_image(ET_DYN, program_headers=(PT_LOAD,)), LINUX_LAUNCHER),
            ("arm64 ET_EXEC", elf_image(ET_EXEC, machine=EM_AARCH64), ARM64_LAUNCHER),
            ("arm64 PIE", elf_image(ET_DYN, machine=EM_AARCH64, entry=0, program_headers=(PT_LOAD, PT_INTERP)),
             ARM64_LAUNCHER),
            ("shared library: ET_DYN without either", elf_image(ET_DYN, entry=0, program_headers=(PT_LOAD,)),
             not_executable),
            ("arm64 shared library", elf_image(ET_DYN, machine=EM_AARCH64, entry=0, program_headers=(PT_LOAD,)),
             not_executable),
            ("another machine", elf_image(ET_EXEC, machine=EM_RISCV), riscv),
            ("32-bit ELF", b"\x7fELF\x01\x01" + elf_image(ET_EXEC)[6:], not_executable),
            ("truncated header", elf_image(ET_EXEC)[:40], not_executable),
        ]
        for number, (name, image, expected) in enumerate(cases):
            with self.subTest(case=name):
                make_tree(self.tmp / "app", {"prog": image})
                output = self.tmp / ("out%d" % number)
                result = run_packer("-q", "-o", output, self.tmp / "app" / "prog", packer=self.packer)
                if isinstance(expected, pathlib.Path):
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertEqual(self.launcher_of(output), expected.read_bytes())
                else:
                    self.assertEqual((result.returncode, result.stderr), (1, expected % (self.tmp / "app" / "prog")))
                    self.assertFalse(output.exists())

    def test_target_chooses_the_launcher_of_a_script(self):
        make_tree(self.tmp / "app", {"run.sh": b"#!/bin/sh\necho hi\n", "prog": elf_image(ET_EXEC),
                                     "app.exe": self.launcher_image})
        script, program, windows = (self.tmp / "app" / name for name in ("run.sh", "prog", "app.exe"))
        out = self.tmp / "out"
        cases = [
            ((script,), 0, LINUX_LAUNCHER, "Linux launcher: the program is a script ('#!')"),
            (("--target", "linux-x86-64", script), 0, LINUX_LAUNCHER,
             "Linux launcher: the program is a script ('#!'), --target linux-x86-64"),
            (("--target=linux-arm64", script), 0, ARM64_LAUNCHER,
             "arm64 Linux launcher: the program is a script ('#!'), --target linux-arm64"),
            (("--target", "linux-x86-64", program), 0, LINUX_LAUNCHER,
             "Linux launcher: the program is an x86-64 Linux executable"),
            (("--target", "linux-arm64", program), 1, None,
             "--target linux-arm64 chooses the arm64 Linux launcher, but the program '%s' is an x86-64 Linux "
             "executable" % program),
            (("--target", "linux-arm64", windows), 1, None,
             "--target linux-arm64 chooses a Linux launcher, but the program '%s' is a Windows program" % windows),
            (("--target", "linux-riscv64", script), 2, None,
             "--target takes linux-x86-64 or linux-arm64, not 'linux-riscv64' (see onefile-pack --help)"),
            (("--target", "linux-arm64", "--launcher", LINUX_LAUNCHER, script), 2, None,
             "--target chooses a Linux launcher of this build; it cannot be combined with --launcher "
             "(see onefile-pack --help)"),
            (("--target", "linux-arm64", "--console", script), 2, None,
             "--target chooses a Linux launcher of this build; it cannot be combined with --console "
             "(see onefile-pack --help)"),
        ]
        for options, status, launcher, words in cases:
            with self.subTest(options=options):
                out.unlink(missing_ok=True)
                result = run_packer("-o", out, *options, packer=self.packer)
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 0:
                    self.assertTrue(result.stderr.endswith("; %s\n" % words), result.stderr)
                    self.assertEqual(self.launcher_of(out), launcher.read_bytes())
                else:
                    self.assertEqual(result.stderr, "onefile-pack: %s\n" % words)
                    self.assertFalse(out.exists())

    def test_linux_launcher_is_refused_for_a_windows_program(self):
        make_tree(self.tmp / "app", {"app.exe": self.launcher_image})
        result = run_packer("-q", "-o", self.tmp / "out", "--launcher", LINUX_LAUNCHER, self.tmp / "app" / "app.exe",
                            packer=self.packer)
        self.assertEqual((result.returncode, result.stderr), (1, (
            "onefile-pack: the launcher '%s' is the Linux launcher, but the program is a Windows program\n"
            % LINUX_LAUNCHER)))

    def test_windows_launcher_options_are_refused_for_a_linux_program(self):
        make_tree(self.tmp / "app", {"prog": elf_image(ET_EXEC)})
        for option in ("--console", "--gui"):
            with self.subTest(option=option):
                result = run_packer("-o", self.tmp / "out", option, self.tmp / "app" / "prog", packer=self.packer)
                self.assertEqual((result.returncode, result.stderr), (1, (
                    "onefile-pack: %s chooses a Windows launcher, but the program '%s' is an x86-64 Linux "
                    "executable\n" % (option, self.tmp / "app" / "prog"))))
                self.assertFalse((self.tmp / "out").exists())

    def test_windows_identity_options_are_refused_for_a_linux_program(self):
        make_tree(self.tmp / "app", {"prog": elf_image(ET_EXEC)})
        for options in (("--icon", self.tmp / "app.ico"), ("--version-string", "Comments=x"),
                        ("--execution-level", "requireAdministrator"), ("--no-program-resources",)):
            with self.subTest(options=options):
                result = run_packer("-o", self.tmp / "out", *options, self.tmp / "app" / "prog", packer=self.packer)
                self.assertEqual((result.returncode, result.stderr), (1, (
                    "onefile-pack: the launcher '%s' is a Linux program: %s applies to Windows executables only\n"
                    % (self.packer.parent / "onefile-launcher", options[0]))))
                self.assertFalse((self.tmp / "out").exists())

    def test_search_paths_of_damaged_dynamic_sections(self):
        """The ELF reader behind the $ORIGIN warning on hostile input: every
        field that points somewhere points past the file, into no segment or
        past the string table, and the program still packs, without a
        warning; the same layout, sound, warns."""
        def image(dynamic_offset=0x100, dynamic_size=64, load_offset=0, load_size=0x400, strtab=0x300,
                  strsz=0x40, runpath=1, table=64, string=b"\0$ORIGIN/../lib\0", length=0x400):
            data = bytearray(length)
            data[:6] = b"\x7fELF\x02\x01"
            struct.pack_into("<HHIQQQIHHHHHH", data, 16, ET_EXEC, EM_X86_64, 1, 0x1000, table, 0, 0, 64, 56, 2,
                             64, 0, 0)
            if table + 112 <= length:
                struct.pack_into("<IIQQQQQQ", data, table, PT_LOAD, 0, load_offset, 0, 0, load_size, load_size, 8)
                struct.pack_into("<IIQQQQQQ", data, table + 56, 2, 0, dynamic_offset, 0, 0, dynamic_size, 0, 8)
            if dynamic_offset + 64 <= length:
                struct.pack_into("<qQqQqQqQ", data, dynamic_offset, 5, strtab, 10, strsz, 29, runpath, 0, 0)
            data[0x300:0x300 + len(string)] = string
            return bytes(data)

        warning = ("warning: the program's RUNPATH names '$ORIGIN/../lib', which lies outside the packed root")
        cases = [
            ("sound", image(), True),
            ("program headers past the file", image(table=1 << 62), False),
            ("dynamic section past the file", image(dynamic_offset=(1 << 64) - 16), False),
            ("dynamic section larger than the file", image(dynamic_size=1 << 40), True),
            ("string table in no segment", image(strtab=0x9000), False),
            ("segment offset that wraps", image(load_offset=(1 << 64) - 0x100), False),
            ("runpath past the string table", image(runpath=0x40), False),
            ("runpath offset past the file", image(runpath=(1 << 63), strsz=1 << 64 - 1), False),
            ("string without its end", image(string=b"\0" + b"x" * 0xff, strsz=0x100), False),
            ("string table running past the file", image(strsz=1 << 40), True),
        ]
        for number, (name, data, warns) in enumerate(cases):
            with self.subTest(case=name):
                make_tree(self.tmp / "app", {"bin/prog": data})
                result = run_packer("-o", self.tmp / ("out%d" % number), self.tmp / "app" / "bin" / "prog",
                                    packer=self.packer)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(warning in result.stderr, warns, result.stderr)

    def test_elf_launchers_given_with_launcher(self):
        make_tree(self.tmp / "app", {"prog": elf_image(ET_EXEC)})
        carrying = self.tmp / "carrying"
        carrying.write_bytes(onefile_format.write_payload(LINUX_LAUNCHER.read_bytes(),
                                                          onefile_format.build_entry_stream([("a", b"x")])))
        library = self.tmp / "library.so"
        library.write_bytes(elf_image(ET_DYN, entry=0))
        cases = [
            (LINUX_LAUNCHER, 0, ""),
            (self.launcher, 1, "onefile-pack: the launcher '%s' is a Windows launcher, but the program is an x86-64 "
             "Linux executable\n" % self.launcher),
            (carrying, 1, "onefile-pack: the launcher '%s' already carries a payload; use an unpacked launcher\n"
             % carrying),
            (library, 1, "onefile-pack: the launcher '%s' is an ELF file but not a Linux executable for x86-64 and "
             "arm64\n" % library),
            (ARM64_LAUNCHER, 1, "onefile-pack: the launcher '%s' is the arm64 Linux launcher, but the program is an "
             "x86-64 Linux executable\n" % ARM64_LAUNCHER),
        ]
        for launcher, status, stderr in cases:
            with self.subTest(launcher=launcher.name):
                result = run_packer("-q", "-o", self.tmp / "out", "--launcher", launcher, self.tmp / "app" / "prog",
                                    packer=self.packer)
                self.assertEqual((result.returncode, result.stderr), (status, stderr))


if __name__ == "__main__":
    unittest.main()
