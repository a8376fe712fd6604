"""What the packer tells a user who is about to ship something that will not
work as expected: warnings that still pack (a packed file packed again, an
output named for the other system, a {dir} path that names nothing packed,
a tree of more than 1 GiB) and the refusals that say what to do instead (a
Windows script as the program, a missing -o)."""

import os
import shutil

import onefile_format
from packer_testing import HOST_BUILD_DIR, PROGRAM_IMAGE, WINDOWS_BUILD_DIR, PackerTestCase, make_tree, run_packer

LINUX_LAUNCHER = HOST_BUILD_DIR / "onefile-launcher"
WINDOWS_LAUNCHER = WINDOWS_BUILD_DIR / "onefile-launcher-console.exe"
PROBE = HOST_BUILD_DIR / "tests" / "linux" / "onefile-linux-probe"
USAGE, BAD = 2, 1


class Warnings(PackerTestCase):
    def setUp(self):
        super().setUp()
        self.linux_launcher = self.tmp / "onefile-launcher"
        shutil.copy2(LINUX_LAUNCHER, self.linux_launcher)
        make_tree(self.tmp / "lx", {"bin/prog": PROBE.read_bytes(), "lib/libx.so": b"x", "app/app.jar": b"j"})
        make_tree(self.tmp / "win", {"app.exe": PROGRAM_IMAGE, "data/d.txt": b"d"})

    def warnings_of(self, program, output, *options, launcher=None):
        result = self.pack(program, self.tmp / output, "-q", *options, launcher=launcher)
        return [line for line in result.stderr.splitlines() if "warning" in line]

    def test_warnings_that_still_pack(self):
        lx, win = self.tmp / "lx" / "bin" / "prog", self.tmp / "win" / "app.exe"
        linux = ("--root", self.tmp / "lx")
        cases = [
            ("a Linux output named .exe", lx, "tool.exe", linux,
             ["onefile-pack: warning: the output '%s' is a Linux program but its name ends in .exe, as a Windows "
              "program's does" % (self.tmp / "tool.exe")]),
            ("a Windows output without .exe", win, "tool", (),
             ["onefile-pack: warning: the output '%s' is a Windows program but its name does not end in .exe: "
              "Windows will not start it by that name" % (self.tmp / "tool")]),
            ("a Windows output named .EXE", win, "tool.EXE", (), []),
            ("--arg naming a missing file (the jlink recipe without its jar)", lx, "t",
             linux + ("--arg", "-jar", "--arg", "{dir}/app/missing.jar"),
             ["onefile-pack: warning: --arg '{dir}/app/missing.jar' names 'app/missing.jar' below {dir}, but no "
              "packed file or folder is there: the program will not find it"]),
            ("--arg and --env naming what is packed", lx, "t",
             linux + ("--arg", "{dir}/app/app.jar", "--arg", "-Dhome={dir}", "--arg", "{dir}/lib/",
                      "--env", "LD_LIBRARY_PATH={dir}/lib:/usr/lib", "--env", "X={{dir}}/nothing"), []),
            ("--env listing one folder that is not packed", lx, "t",
             linux + ("--env", "PATH={dir}/bin:{dir}/sbin:/usr/bin"),
             ["onefile-pack: warning: --env 'PATH={dir}/bin:{dir}/sbin:/usr/bin' names 'sbin' below {dir}, but no "
              "packed file or folder is there: the program will not find it"]),
            ("a Windows path with backslashes", win, "t.exe", ("--arg", "{dir}\\data\\d.txt", "--env",
                                                              "P={dir}\\data;{dir}\\none"),
             ["onefile-pack: warning: --env 'P={dir}\\data;{dir}\\none' names 'none' below {dir}, but no packed "
              "file or folder is there: the program will not find it"]),
        ]
        for label, program, output, options, expected in cases:
            with self.subTest(label):
                launcher = self.linux_launcher if program == lx else WINDOWS_LAUNCHER
                self.assertEqual(self.warnings_of(program, output, *options, launcher=launcher), expected)

    def test_a_packed_file_packed_again(self):
        self.pack(self.tmp / "lx" / "bin" / "prog", self.tmp / "once", launcher=self.linux_launcher)
        (self.tmp / "again").mkdir()
        shutil.copy2(self.tmp / "once", self.tmp / "again" / "once")
        self.pack(self.tmp / "win" / "app.exe", self.tmp / "once.exe")
        shutil.copy2(self.tmp / "once.exe", self.tmp / "again" / "once.exe")
        for name, launcher in (("once", self.linux_launcher), ("once.exe", None)):
            with self.subTest(name):
                program = self.tmp / "again" / name
                self.assertEqual(self.warnings_of(program, "twice-" + name, launcher=launcher),
                                 ["onefile-pack: warning: the program '%s' is itself a packed file: it would be "
                                  "unpacked at every start, then unpack itself again; pack the folder it was "
                                  "packed from instead" % program])

    def test_a_tree_over_1_gib_names_its_size(self):
        big = self.tmp / "big"
        make_tree(big, {"prog": PROBE.read_bytes()})
        with open(big / "data.bin", "wb") as sparse:
            sparse.truncate((1 << 30) + 1)
        size = (1 << 30) + 1 + PROBE.stat().st_size
        self.assertEqual(self.warnings_of(big / "prog", "big-packed", "--level", "1", launcher=self.linux_launcher),
                         ["onefile-pack: warning: the tree holds 1.0 GiB (%d bytes): every start unpacks all of it "
                          "(with --cache, the first start only); leave out what the program does not need with "
                          "--exclude" % size])
        (big / "data.bin").unlink()
        self.assertEqual(self.warnings_of(big / "prog", "big-packed", launcher=self.linux_launcher), [])

    def test_refusals_that_say_what_to_do(self):
        for name in ("run.bat", "RUN.CMD", "run.ps1"):
            with self.subTest(name):
                make_tree(self.tmp / "scripts", {name: b"@echo hi\r\n"})
                result = self.pack(self.tmp / "scripts" / name, self.tmp / "s.exe", expect_status=BAD)
                self.assertEqual(result.stderr, "onefile-pack: the program '%s' is a Windows script, which Windows "
                                 "cannot start by itself: pack its interpreter as the program and pass the script "
                                 "with --arg (for example cmd.exe with --arg /c --arg {dir}\\run.bat, or "
                                 "powershell.exe with --arg -File --arg {dir}\\run.ps1)\n"
                                 % (self.tmp / "scripts" / name))
        for label, program, suggestion in [
                ("a Windows program", self.tmp / "win" / "app.exe", "-o OUT.exe"),
                ("a Linux program", self.tmp / "lx" / "bin" / "prog", "-o OUT"),
                ("a missing program", self.tmp / "nothing", "-o OUT.exe for a Windows program, -o OUT for a Linux one")]:
            with self.subTest(label):
                result = run_packer(program)
                self.assertEqual((result.returncode, result.stderr),
                                 (USAGE, "onefile-pack: no output file given; name it with %s (see onefile-pack "
                                  "--help)\n" % suggestion))

    def test_an_existing_file_that_is_not_packed_needs_force(self):
        precious = self.tmp / "precious.json"
        precious.write_bytes(b'{"keep": true}')
        precious.chmod(0o444)
        result = self.pack(self.tmp / "lx" / "bin" / "prog", precious, launcher=self.linux_launcher,
                           expect_status=BAD)
        self.assertEqual(result.stderr, "onefile-pack: the output '%s' exists and is not a packed file; give "
                         "--force to replace it\n" % precious)
        self.assertEqual(precious.read_bytes(), b'{"keep": true}')
        self.pack(self.tmp / "lx" / "bin" / "prog", precious, "-q", "--force", launcher=self.linux_launcher)
        self.assertEqual(onefile_format.read_payload(precious.read_bytes()).entries[0][0], "prog")
        self.assertTrue(os.access(precious, os.X_OK))
