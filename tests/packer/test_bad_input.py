"""Bad input: each case must end with its exit status, exactly one line on
standard error naming the problem, and no output file or temporary file."""

import os
import re
import struct
import unittest

import onefile_format
from packer_testing import PROGRAM_IMAGE, SOURCE_DIR, PackerTestCase, make_tree, run_packer

USAGE, BAD = 2, 1


def tree(*names, program="app.exe"):
    """A setup step that creates the application folder with these extra
    files."""
    def setup(test):
        files = {program: PROGRAM_IMAGE}
        files.update({name: b"x" for name in names})
        make_tree(test.app, files)
    return setup


def steps(*setups):
    def setup(test):
        for step in setups:
            step(test)
    return setup


def link(name, target):
    return lambda test: os.symlink(target, test.app / name)


def fifo(name):
    return lambda test: os.mkfifo(test.app / name)


def launcher(content):
    return lambda test: test.launcher.write_bytes(content(test))


def icon(content):
    """A setup step that writes APP/bad.ico."""
    def setup(test):
        make_tree(test.app, {"app.exe": PROGRAM_IMAGE, "bad.ico": content})
    return setup


BITMAP = struct.pack("<IiiHH", 40, 16, 32, 1, 32) + bytes(64)
PNG = b"\x89PNG\r\n\x1a\n" + bytes(40)


def ico(*images, reserved=0, kind=1, count=None, entries=None):
    """An .ico file of these images; entries, if given, replaces the
    directory's (size, offset) pairs."""
    data = b""
    directory = []
    offset = 6 + 16 * len(images)
    for image in images:
        directory.append((len(image), offset))
        data += image
        offset += len(image)
    header = struct.pack("<HHH", reserved, kind, len(images) if count is None else count)
    body = b"".join(struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, size, at)
                    for size, at in (entries or directory))
    return header + body + data


DEEP = "/".join(["d" * 200] * 4)  # 803 units

# (case, setup, arguments, status, words the message must contain).
# In arguments, "PROGRAM" is the program, "OUT" the output, "LAUNCHER" the
# stand-in launcher and "APP" the application folder.
CASES = [
    # usage errors
    ("no arguments", tree(), [], USAGE, "no output file"),
    ("no program", tree(), ["-o", "OUT"], USAGE, "no program"),
    ("no output", tree(), ["PROGRAM"], USAGE, "no output file"),
    ("two programs", tree(), ["-o", "OUT", "PROGRAM", "PROGRAM"], USAGE, "more than one program"),
    ("unknown option", tree(), ["-o", "OUT", "--fast", "PROGRAM"], USAGE, "unknown option '--fast'"),
    ("output without value", tree(), ["PROGRAM", "-o"], USAGE, "-o needs a value"),
    ("output twice", tree(), ["-o", "OUT", "-o", "OUT", "PROGRAM"], USAGE, "given twice"),
    ("empty output", tree(), ["-o", "", "PROGRAM"], USAGE, "output path is empty"),
    ("level 0", tree(), ["-o", "OUT", "--level", "0", "PROGRAM"], USAGE, "--level"),
    ("level 23", tree(), ["-o", "OUT", "--level=23", "PROGRAM"], USAGE, "--level"),
    ("level not a number", tree(), ["-o", "OUT", "--level", "3x", "PROGRAM"], USAGE, "--level"),
    ("no threads", tree(), ["-o", "OUT", "--threads=0", "PROGRAM"], USAGE, "--threads takes a whole number from 1"),
    ("checksum and no checksum", tree(), ["-o", "OUT", "--checksum", "--no-checksum", "PROGRAM"], USAGE,
     "not both --checksum and --no-checksum"),
    ("unknown execution level", tree(), ["-o", "OUT", "--execution-level", "admin", "PROGRAM"], USAGE,
     "--execution-level takes asInvoker, highestAvailable or requireAdministrator, not 'admin'"),
    ("console and launcher", tree(), ["-o", "OUT", "--console", "--launcher", "LAUNCHER", "PROGRAM"], USAGE,
     "--console"),

    # the program
    ("missing program", tree(), ["-o", "OUT", "APP/nothing.exe"], BAD, "does not exist"),
    ("program is a directory", tree("sub/x"), ["-o", "OUT", "APP/sub"], BAD, "directory"),
    ("program is a dangling link", steps(tree(), link("p.exe", "gone.exe")), ["-o", "OUT", "APP/p.exe"], BAD,
     "symbolic link to nothing"),
    ("program is a pipe", steps(tree(), fifo("p.exe")), ["-o", "OUT", "APP/p.exe"], BAD, "special file"),
    ("program name is a device", tree(program="con.exe"), ["-o", "OUT", "APP/con.exe"], BAD,
     "reserved device name"),

    # files below the folder
    ("pipe in the folder", steps(tree(), fifo("pipe")), ["-o", "OUT", "PROGRAM"], BAD, "special file"),
    ("dangling link", steps(tree(), link("gone.dll", "nowhere.dll")), ["-o", "OUT", "PROGRAM"], BAD,
     "symbolic link to nothing"),
    ("link to a directory", steps(tree("real/x.dll"), link("alias", "real")), ["-o", "OUT", "PROGRAM"], BAD,
     "symbolic link to a directory"),
    ("name of 1024 units", tree(DEEP + "/" + "f" * (1024 - 804)), ["-o", "OUT", "PROGRAM"], BAD,
     "longer than 1023"),
    ("name of 1024 units by a surrogate pair", tree(DEEP + "/\U0001F600" + "f" * (1024 - 806)),
     ["-o", "OUT", "PROGRAM"], BAD, "longer than 1023"),
    ("CON", tree("CON"), ["-o", "OUT", "PROGRAM"], BAD, "'CON' is a reserved device name"),
    ("nul with extension", tree("sub/nul.txt"), ["-o", "OUT", "PROGRAM"], BAD, "'nul.txt' is a reserved"),
    ("Com1 with extension", tree("Com1.dll"), ["-o", "OUT", "PROGRAM"], BAD, "reserved device name"),
    ("LPT9", tree("LPT9"), ["-o", "OUT", "PROGRAM"], BAD, "reserved device name"),
    ("aux before a space", tree("aux .txt"), ["-o", "OUT", "PROGRAM"], BAD, "reserved device name"),
    ("COM superscript one", tree("COM\u00b9"), ["-o", "OUT", "PROGRAM"], BAD, "reserved device name"),
    ("device name as a directory", tree("prn/x.dll"), ["-o", "OUT", "PROGRAM"], BAD, "'prn' is a reserved"),
    ("trailing dot", tree("name."), ["-o", "OUT", "PROGRAM"], BAD, "ends with a dot or a space"),
    ("trailing space", tree("dir /x"), ["-o", "OUT", "PROGRAM"], BAD, "ends with a dot or a space"),
    *[("character %r" % c, tree("a%sb" % c), ["-o", "OUT", "PROGRAM"], BAD, "character '%s'" % c)
      for c in '<>:"|?*\\'],
    ("control character", tree("a\x01b"), ["-o", "OUT", "PROGRAM"], BAD, "control character"),
    ("invalid UTF-8", tree(b"bad\xff.txt"), ["-o", "OUT", "PROGRAM"], BAD, "not valid Unicode"),
    ("UTF-8 of a surrogate", tree(b"s\xed\xa0\x80"), ["-o", "OUT", "PROGRAM"], BAD, "not valid Unicode"),
    ("names differing in case", tree("Lib.dll", "lib.DLL"), ["-o", "OUT", "PROGRAM"], BAD,
     "ignore case, it collides with 'Lib.dll'"),
    ("file and directory differing in case", tree("data", "DATA/x"), ["-o", "OUT", "PROGRAM"], BAD,
     "ignore case, it collides with 'DATA'"),
    ("directory and file differing in case", tree("Z", "z/x"), ["-o", "OUT", "PROGRAM"], BAD,
     "ignore case, it collides with 'Z'"),
    ("case twin of the program", tree("APP.EXE"), ["-o", "OUT", "PROGRAM"], BAD,
     "ignore case, it collides with 'app.exe'"),
    # Letters beyond ASCII: Windows takes each pair as one name, and the
    # launcher would write both files into one.
    *[("names differing in case: %s and %s" % (first, second), tree("%s.txt" % first, "%s.txt" % second),
       ["-o", "OUT", "PROGRAM"], BAD, "ignore case, it collides with '%s.txt'" % first)
      for first, second in [("É", "é"), ("Я", "я"), ("Σ", "σ"), ("Ｂ", "ｂ"), ("Ⓐ", "ⓐ"), ("k", "\u212a")]],
    ("directory and file differing in case beyond ASCII", tree("Ø/x", "ø"), ["-o", "OUT", "PROGRAM"], BAD,
     "ignore case, it collides with 'Ø'"),

    # --icon and --version-string
    ("icon file missing", tree(), ["-o", "OUT", "--icon", "APP/none.ico", "PROGRAM"], BAD,
     "the icon file '"),
    *[(case, icon(content), ["-o", "OUT", "--icon", "APP/bad.ico", "PROGRAM"], BAD,
       "bad.ico' is not a valid .ico file: " + words) for case, content, words in [
        ("empty icon file", b"", "it is 0 bytes long, too short for an icon directory"),
        ("icon reserved field", ico(BITMAP, reserved=1), "it does not start with an icon directory"),
        ("a PNG named .ico", PNG, "it does not start with an icon directory"),
        ("a cursor file", ico(BITMAP, kind=2), "it is a cursor file, not an icon file"),
        ("no icon images", ico(), "it holds no images"),
        ("icon directory past the end", ico(BITMAP, count=9), "its directory of 9 images runs past the end"),
        ("icon image past the end", ico(BITMAP, entries=[(len(BITMAP) + 1, 22)]),
         "image 1 (81 bytes at offset 22) runs past the end of the file (102 bytes)"),
        ("empty icon image", ico(BITMAP, entries=[(0, 22)]), "image 1 is empty"),
        ("icon image inside the directory", ico(BITMAP, entries=[(len(BITMAP), 6)]),
         "image 1 starts inside the icon directory"),
        ("overlapping icon images", ico(PNG, PNG, entries=[(len(PNG), 38)] * 2),
         "images 1 and 2 overlap"),
        ("icon image of another format", ico(b"GIF89a" + bytes(50)), "image 1 is neither a PNG nor a bitmap"),
    ]],
    ("icon twice", tree(), ["-o", "OUT", "--icon", "a.ico", "--icon", "b.ico", "PROGRAM"], USAGE, "given twice"),
    ("version string without a value", tree(), ["-o", "OUT", "--version-string", "Comments", "PROGRAM"], USAGE,
     "--version-string takes NAME=VALUE, not 'Comments'"),
    ("version string without a name", tree(), ["-o", "OUT", "--version-string==x", "PROGRAM"], USAGE,
     "--version-string takes NAME=VALUE, not '=x'"),

    # the launcher
    ("missing launcher", tree(), ["-o", "OUT", "--launcher", "APP/none.exe", "PROGRAM"], BAD, "does not exist"),
    ("launcher is not PE", steps(tree(), launcher(lambda t: b"#!/bin/sh\n" * 50)), ["-o", "OUT", "PROGRAM"], BAD,
     "not a 64-bit Windows executable"),
    ("launcher is PE32", steps(tree(), launcher(lambda t: pe32(t.launcher_image))), ["-o", "OUT", "PROGRAM"], BAD,
     "not a 64-bit Windows executable"),
    ("launcher is signed", steps(tree(), launcher(lambda t: onefile_format.set_security_directory(
        t.launcher_image + b"\0" * 16, len(t.launcher_image), 16))), ["-o", "OUT", "PROGRAM"], BAD, "is signed"),
    ("launcher carries a payload", steps(tree(), launcher(lambda t: onefile_format.write_payload(
        t.launcher_image, onefile_format.build_entry_stream([("a.exe", PROGRAM_IMAGE)])))), ["-o", "OUT", "PROGRAM"], BAD,
     "already carries a payload"),

    # the output
    ("output is a directory", steps(tree(), lambda t: (t.base / "outdir").mkdir()),
     ["-o", "outdir", "PROGRAM"], BAD, "is a directory"),
    ("output inside the folder", tree(), ["-o", "APP/packed.exe", "PROGRAM"], BAD, "inside the application folder"),
    ("output below the folder", tree("sub/x"), ["-o", "APP/sub/packed.exe", "PROGRAM"], BAD,
     "inside the application folder"),
    ("output in a missing directory", tree(), ["-o", "nowhere/out.exe", "PROGRAM"], BAD, "cannot create"),
]

# Output paths that already exist and are inputs: they must stay unchanged.
SAME_FILE_CASES = [
    ("output is the launcher", lambda t: t.launcher),
    ("output links to the program", lambda t: symlinked(t, t.app / "app.exe")),
    ("output is a hard link to a packed file", lambda t: hard_linked(t, t.app / "lib.dll")),
]


def pe32(image):
    image = bytearray(image)
    optional = int.from_bytes(image[0x3C:0x40], "little") + 24
    image[optional:optional + 2] = (0x10B).to_bytes(2, "little")
    return bytes(image)


def symlinked(test, target):
    path = test.base / "out-link.exe"
    os.symlink(target, path)
    return path


def hard_linked(test, target):
    path = test.base / "out-hard.exe"
    os.link(target, path)
    return path


class BadInput(PackerTestCase):
    def enter_case(self, index):
        """A fresh folder for one case, with the application folder and the
        stand-in launcher in it."""
        self.base = self.tmp / ("case%d" % index)
        self.base.mkdir()
        self.app = self.base / "app"
        self.launcher = self.base / "launcher.exe"
        self.launcher.write_bytes(self.launcher_image)

    def substitute(self, arguments):
        names = {"PROGRAM": self.app / "app.exe", "OUT": self.base / "out.exe", "LAUNCHER": self.launcher}
        out = []
        for argument in arguments:
            argument = names.get(argument, argument)
            if isinstance(argument, str) and argument.startswith("APP/"):
                argument = self.app / argument[4:]
            out.append(str(argument))
        return out

    def files_here(self):
        return sorted(str(p.relative_to(self.base)) for p in self.base.rglob("*"))

    def assert_one_line(self, result, status, words):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.split("\n")
        self.assertEqual(len(lines), 2, result.stderr)  # one line and its newline
        self.assertTrue(lines[0].startswith("onefile-pack: "), lines[0])
        self.assertIn(words, lines[0])

    def test_refused_with_one_line_and_no_output(self):
        for index, (case, setup, arguments, status, words) in enumerate(CASES):
            with self.subTest(case):
                self.enter_case(index)
                setup(self)
                before = self.files_here()
                has_launcher = "--launcher" in arguments or status == USAGE
                result = run_packer(*([] if has_launcher else ["--launcher", self.launcher]),
                                    *self.substitute(arguments), cwd=self.base)
                self.assert_one_line(result, status, words)
                self.assertEqual(self.files_here(), before)

    def test_output_that_is_an_input_is_left_alone(self):
        for index, (case, make_output) in enumerate(SAME_FILE_CASES):
            with self.subTest(case):
                self.enter_case(index)
                make_tree(self.app, {"app.exe": PROGRAM_IMAGE, "lib.dll": b"library"})
                output = make_output(self)
                before = output.read_bytes()
                listing = self.files_here()
                result = run_packer("--launcher", self.launcher, "-o", output, self.app / "app.exe")
                self.assert_one_line(result, BAD, "same file as the input")
                self.assertEqual(output.read_bytes(), before)
                self.assertEqual(self.files_here(), listing)

    def test_help_is_not_an_error(self):
        result = run_packer("--help")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for words in ("Usage: onefile-pack -o OUT", "requireAdministrator", "symbolic links", "Exit status", "{dir}",
                      "ZALTEN_ONEFILE_DIRECTORY"):
            self.assertIn(words, result.stdout)
        # Every flag of the option table has a row of its own, at the start
        # of a line, or is named in another row's text; only a flag for the
        # tests stays out.
        rows = re.findall(r'\{"(--[a-z-]+)", (?:"-[a-z]"|nullptr), (?:true|false), (?:true|false), '
                          r'HelpSection::(\w+)', (SOURCE_DIR / "packer" / "CommandLine.cpp").read_text())
        self.assertIn(("--cache", "Options"), rows)
        for flag, section in rows:
            with self.subTest(flag):
                if section == "Hidden":
                    self.assertNotIn(flag, result.stdout)
                elif section == "InAnotherRow":
                    self.assertRegex(result.stdout, r"\s%s\s" % re.escape(flag))
                else:
                    self.assertRegex(result.stdout, r"(?m)^  (-[a-z], )?%s( \S+)*(  |$)" % re.escape(flag))
        # Both systems, from the first lines on.
        self.assertIn("Packs a Windows program or a Linux program", result.stdout.splitlines()[2])


if __name__ == "__main__":
    unittest.main()
